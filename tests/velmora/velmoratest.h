// What the in-process velmora tests share beyond the common test support: a
// record of the tray balloons and channel calls, and a look at the window's
// own state.
#pragma once

#include "mainwindow.h"
#include "ui_mainwindow.h"
#include "devicemessages.h"

#include "boxcatcher.h"
#include "bytes.h"
#include "channelpeer.h"
#include "listitems.h"
#include "messagetables.h"

#include <QList>
#include <QString>
#include <QSystemTrayIcon>

#include <memory>
#include <optional>
#include <string>

QString latin1(const std::string& bytes);

// Registers the window's resources, which live in a static library.
void initVelmoraResources();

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

// How long a test waits for what the program or the X server must do. Only a
// failing wait takes it all: a loaded machine with two cores can pause a test
// for tens of seconds.
constexpr int deadlineMs = 60000;

// Runs the event loop as main does, for the code under test to end it: its
// exit code, or nothing when it had not ended within deadlineMs.
std::optional<int> loopEnd();
constexpr const char* loopEndMissing = "no end of the event loop (the window's quit) within 60 s";

// Destroys the window, then closes the channel it leaves open: by design the
// window never closes it on destruction, and no test may leak it.
void disposeWindow(std::unique_ptr<MainWindow>& window);
