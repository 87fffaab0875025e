// What the in-process velmora tests share: a scripted client on the far end
// of a real channel, a catcher that answers message boxes, a record of how
// every box was raised, and a look at the window's own state.
#ifndef VELMORATEST_H
#define VELMORATEST_H

#include "mainwindow.h"
#include "ui_mainwindow.h"
#include "devicemessages.h"
#include "hexbytes.h"

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

std::vector<uint8_t> operator+(std::vector<uint8_t> head, const std::vector<uint8_t>& tail);
QString latin1(const std::string& bytes);

// Registers the window's resources, which live in a static library.
void initVelmoraResources();

// How QMessageBox::information was called: the arguments themselves, since
// Qt makes the only button the box's default whatever the caller asked for.
struct RaisedBox {
    QWidget* parent;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton;
};
QList<RaisedBox>& raisedBoxes();

// Balloons the tray icons were asked to show.
struct ShownBalloon {
    QSystemTrayIcon* icon;
    QString title;
    QString text;
    QSystemTrayIcon::MessageIcon messageIcon;
    int timeoutMs;
};
QList<ShownBalloon>& shownBalloons();

// Calls of the channel library made by the code under test.
int channelOpenCalls();
int channelCloseCalls();
void resetChannelCalls();

// Answers every modal message box with its Ok button and notes what it saw.
class BoxCatcher : public QObject
{
public:
    struct Seen {
        QString title;
        QString text;
        QMessageBox::StandardButtons buttons;
        QMessageBox::Icon icon;
        QWidget* parent;
        bool windowWasVisible;  // the main window, when one is watched
    };

    explicit BoxCatcher(QWidget* watchedWindow = nullptr);
    QList<Seen> seen;

private:
    void poll();
    QTimer timer;
    QPointer<QWidget> watched;
    QPointer<QMessageBox> last;
};

// The client's end of channel "velmora" in a private channel folder that the
// library is pointed at through ZARNEX_VC_DIR.
class Peer
{
public:
    Peer();
    ~Peer();

    const std::string& dir() const { return folder; }

    // Takes the next connection on the peer thread and confirms it, as a
    // serving client does. The library waits for that confirmation inside
    // the open, so call this before anything opens the channel.
    void expectConnection(int timeoutMs = 5000);
    // Waits for expectConnection(); true when a connection was taken.
    bool accept();
    // True when another connection waits to be accepted.
    bool connectionPending(int timeoutMs);

    // Runs `script` on the peer thread while the GUI thread blocks in a
    // request; join() waits for it.
    void run(std::function<void(Peer&)> script);
    void join();

    // 1 a frame, 0 time-out, -1 end of stream (or failure).
    int read(std::vector<uint8_t>* frame, int timeoutMs);
    // Next request, or an empty vector when none came in time.
    std::vector<uint8_t> request(int timeoutMs = 10000);
    bool send(const std::vector<uint8_t>& message);
    // Waits for the program to close its end; true once it has.
    bool sawEnd(int timeoutMs);
    void hangUp();

    // Every request the peer read, in order.
    std::vector<std::vector<uint8_t>> requests;

private:
    std::string folder;
    int listenFd = -1;
    int fd = -1;
    std::thread thread;
};

// The window's private state, for checks no widget shows.
struct MainWindowProbe {
    static void* channel(const MainWindow* w) { return w->wtsChannel; }
    static QSystemTrayIcon* trayIcon(const MainWindow* w) { return w->trayIcon; }
    static QMenu* trayMenu(const MainWindow* w) { return w->trayMenu; }
    static bool quitRequested(const MainWindow* w) { return w->quitRequested; }
    static QRect savedGeometry(const MainWindow* w) { return w->savedGeometry; }
    static QStatusBar* mainStatusBar(const MainWindow* w) { return w->mainStatusBar; }
    static QList<QListWidgetItem*> deviceItems(const MainWindow* w) { return w->deviceItems; }
    static Ui_MainWindow* ui(const MainWindow* w) { return w->ui; }
};

// Destroys the window, then closes the channel it leaves open: by design the
// window never closes it on destruction, and no test may leak it.
void disposeWindow(std::unique_ptr<MainWindow>& window);

#endif
