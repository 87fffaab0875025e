#include "velmoratest.h"

#include <zarnexapi.h>
#include <zarnexpeer.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>

#include <dlfcn.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>


std::vector<uint8_t> operator+(std::vector<uint8_t> head, const std::vector<uint8_t>& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

QString latin1(const std::string& bytes)
{
    return QString::fromLatin1(bytes.data(), int(bytes.size()));
}

void initVelmoraResources()
{
    Q_INIT_RESOURCE(resources);
}

// --- calls the code under test makes, seen on their way to the real thing ---

namespace {
std::atomic<int> opens{0};
std::atomic<int> closes{0};

template <typename F>
F realFunction(const char* name)
{
    void* symbol = dlsym(RTLD_NEXT, name);
    if (!symbol)
        throw std::runtime_error(std::string("no real ") + name);
    return reinterpret_cast<F>(symbol);
}
}  // namespace

int channelOpenCalls() { return opens; }
int channelCloseCalls() { return closes; }
void resetChannelCalls()
{
    opens = 0;
    closes = 0;
}

QList<RaisedBox>& raisedBoxes()
{
    static QList<RaisedBox> boxes;
    return boxes;
}

extern "C" void* WTSVirtualChannelOpenEx(uint32_t session, const char* name, uint32_t flags)
{
    using Open = void* (*)(uint32_t, const char*, uint32_t);
    static Open real = realFunction<Open>("WTSVirtualChannelOpenEx");
    ++opens;
    return real(session, name, flags);
}

extern "C" int WTSVirtualChannelClose(void* channel)
{
    using Close = int (*)(void*);
    static Close real = realFunction<Close>("WTSVirtualChannelClose");
    ++closes;
    return real(channel);
}

QMessageBox::StandardButton QMessageBox::information(QWidget* parent, const QString& title,
                                                     const QString& text,
                                                     StandardButtons buttons,
                                                     StandardButton defaultButton)
{
    using Information = StandardButton (*)(QWidget*, const QString&, const QString&,
                                           StandardButtons, StandardButton);
    static Information real = realFunction<Information>(
        "_ZN11QMessageBox11informationEP7QWidgetRK7QStringS4_6QFlagsINS_14StandardButtonEES6_");
    raisedBoxes().append(RaisedBox{parent, title, text, buttons, defaultButton});
    return real(parent, title, text, buttons, defaultButton);
}

QList<ShownBalloon>& shownBalloons()
{
    static QList<ShownBalloon> balloons;
    return balloons;
}

void QSystemTrayIcon::showMessage(const QString& title, const QString& text, MessageIcon icon,
                                  int timeoutMs)
{
    using ShowMessage = void (*)(QSystemTrayIcon*, const QString&, const QString&, MessageIcon,
                                 int);
    static ShowMessage real = realFunction<ShowMessage>(
        "_ZN15QSystemTrayIcon11showMessageERK7QStringS2_NS_11MessageIconEi");
    shownBalloons().append(ShownBalloon{this, title, text, icon, timeoutMs});
    real(this, title, text, icon, timeoutMs);
}

// --- message boxes ---

BoxCatcher::BoxCatcher(QWidget* watchedWindow) : watched(watchedWindow)
{
    connect(&timer, &QTimer::timeout, this, &BoxCatcher::poll);
    timer.start(10);
}

void BoxCatcher::poll()
{
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || box == last)
        return;
    last = box;
    seen.append(Seen{box->windowTitle(), box->text(), box->standardButtons(), box->icon(),
                     box->parentWidget(), watched && watched->isVisible()});
    if (QAbstractButton* ok = box->button(QMessageBox::Ok))
        ok->click();
    else
        box->reject();
}

// --- the client's end ---

Peer::Peer()
{
    char pattern[] = "/tmp/velmora-test-XXXXXX";
    if (!mkdtemp(pattern) || chmod(pattern, 0700) != 0)
        throw std::runtime_error("cannot make a channel folder");
    folder = pattern;
    setenv("ZARNEX_VC_DIR", folder.c_str(), 1);
    std::string error;
    listenFd = zxpeer::listenChannel(folder, "velmora", &error);
    if (listenFd < 0)
        throw std::runtime_error("cannot listen: " + error);
}

Peer::~Peer()
{
    join();
    hangUp();
    if (listenFd >= 0)
        close(listenFd);
    QDir(QString::fromStdString(folder)).removeRecursively();
}

bool Peer::connectionPending(int timeoutMs)
{
    pollfd pfd = {listenFd, POLLIN, 0};
    return poll(&pfd, 1, timeoutMs) == 1;
}

void Peer::expectConnection(int timeoutMs)
{
    run([timeoutMs](Peer& p) {
        if (p.connectionPending(timeoutMs))
            p.fd = zxpeer::acceptChannel(p.listenFd);
    });
}

bool Peer::accept()
{
    join();
    return fd >= 0;
}

void Peer::run(std::function<void(Peer&)> script)
{
    join();
    thread = std::thread([this, script] { script(*this); });
}

void Peer::join()
{
    if (thread.joinable())
        thread.join();
}

int Peer::read(std::vector<uint8_t>* frame, int timeoutMs)
{
    return zxpeer::readFrame(fd, frame, timeoutMs);
}

std::vector<uint8_t> Peer::request(int timeoutMs)
{
    std::vector<uint8_t> frame;
    if (read(&frame, timeoutMs) != 1)
        return {};
    requests.push_back(frame);
    return frame;
}

bool Peer::send(const std::vector<uint8_t>& message)
{
    return zxpeer::writeFrame(fd, message.data(), message.size()) == 0;
}

bool Peer::sawEnd(int timeoutMs)
{
    std::vector<uint8_t> frame;
    int result;
    while ((result = read(&frame, timeoutMs)) == 1)
        requests.push_back(frame);
    return result == -1;
}

void Peer::hangUp()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

void disposeWindow(std::unique_ptr<MainWindow>& window)
{
    void* channel = window ? MainWindowProbe::channel(window.get()) : nullptr;
    window.reset();
    if (channel)
        WTSVirtualChannelClose(channel);
}
