#include "mainwindow.h"
#include "ui_mainwindow.h"
#include "utils.h"

#include <zarnexapi.h>

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QKeySequence>
#include <QListWidgetItem>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QWindow>

#include <memory>

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent), ui(new Ui_MainWindow), wtsChannel(nullptr), trayIcon(nullptr),
      trayMenu(nullptr), quitRequested(false), mainStatusBar(nullptr)
{
    ui->setupUi(this);

    // Taken before the window is first shown: "Launch Velmora" returns here
    // until the window has been hidden once.
    savedGeometry = geometry();

    ui->tabWidget->setTabText(0, QStringLiteral("Unmount drives"));
    connect(ui->btnRefresh, &QPushButton::clicked, this, &MainWindow::onBtnRefreshClicked);
    connect(ui->btnUnmount, &QPushButton::clicked, this, &MainWindow::onBtnUnmountClicked);
    ui->tabWidget->setTabText(1, QString());

    if (initWtsChannel() != 0) {
        quitRequested = true;
        QTimer::singleShot(10, qApp, &QCoreApplication::quit);
        return;
    }

    setupSystemTray();
    mainStatusBar = new QStatusBar;
    setStatusBar(mainStatusBar);
    setStatusMsg(QStringLiteral("Connected to client"));
}

// The channel was closed by the final close; the tray icon lives on until
// the process ends.
MainWindow::~MainWindow()
{
    delete ui;
}

int MainWindow::initWtsChannel()
{
    if (wtsChannel)
        return 0;

    wtsChannel = WTSVirtualChannelOpenEx(WTS_CURRENT_SESSION, "velmora", 0);
    if (wtsChannel)
        return 0;

    QMessageBox::information(this, QStringLiteral("Open virtual channel"),
                             QStringLiteral("Error connecting to remote client. This program "
                                            "can only be used when connected via Quillion."
                                            "\n\nClick ok to close this application"),
                             QMessageBox::Ok, QMessageBox::NoButton);
    return -1;
}

int MainWindow::deinitWtsChannel()
{
    if (!wtsChannel)
        return -1;

    WTSVirtualChannelClose(wtsChannel);
    // The handle is freed: a second close request must not close it again.
    wtsChannel = nullptr;
    return 0;
}

void MainWindow::setStatusMsg(QString msg)
{
    mainStatusBar->showMessage(msg, 30000);
}

void MainWindow::setupSystemTray()
{
    trayMenu = new QMenu(this);

    QAction* launch = trayMenu->addAction(QStringLiteral("Launch Velmora"));
    launch->setShortcut(QKeySequence());
    connect(launch, &QAction::triggered, this, &MainWindow::onActionLaunch);

    trayMenu->addSeparator();

    QAction* quit = trayMenu->addAction(QStringLiteral("Quit"));
    quit->setShortcut(QKeySequence());
    connect(quit, &QAction::triggered, this, &MainWindow::onActionQuit);

    trayIcon = new QSystemTrayIcon;
    trayIcon->setContextMenu(trayMenu);
    trayIcon->setIcon(QIcon(QStringLiteral(":/images/resources/images/tools.gif")));
    trayIcon->setVisible(true);
    trayIcon->showMessage(QStringLiteral("Velmora"),
                          QStringLiteral("Click on the velmora icon to launch velmora"),
                          QSystemTrayIcon::Information, 3000);

    connect(trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::onSystemTrayClicked);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Without a tray nothing could bring a hidden window back or end the
    // program, so a close there is a Quit. The tray host may come and go
    // while the program runs: it is asked now.
    const bool asQuit = !quitRequested && !QSystemTrayIcon::isSystemTrayAvailable();
    if (asQuit)
        quitRequested = true;
    if (quitRequested) {
        if (wtsChannel)
            deinitWtsChannel();
        event->accept();
        if (asQuit)
            QCoreApplication::quit();
        return;
    }

    savedGeometry = geometry();
    hide();
    event->ignore();
}

void MainWindow::onBtnRefreshClicked()
{
    if (!deviceItems.isEmpty()) {
        for (QListWidgetItem* item : deviceItems)
            ui->listWidget->setItemWidget(item, nullptr);
        deviceItems.clear();
    }
    ui->listWidget->clear();

    if (Utils::getMountList(wtsChannel, &deviceItems) != 0) {
        QMessageBox::information(this, QStringLiteral("Get device list"),
                                 QStringLiteral("\nError getting device list from client"),
                                 QMessageBox::Ok, QMessageBox::NoButton);
        return;
    }
    if (deviceItems.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("Get device list"),
                                 QStringLiteral("\nNo devices found!"), QMessageBox::Ok,
                                 QMessageBox::NoButton);
        return;
    }
    for (int i = 0; i < deviceItems.size(); ++i)
        ui->listWidget->insertItem(i, deviceItems.at(i));
}

void MainWindow::onBtnUnmountClicked()
{
    QListWidgetItem* item = ui->listWidget->currentItem();
    if (!item) {
        QMessageBox::information(
            this, QStringLiteral("Unmount device"),
            QStringLiteral("\nNo device selected. You must select a device to unmount"),
            QMessageBox::Ok, QMessageBox::NoButton);
        return;
    }

    if (Utils::unmountDevice(wtsChannel, item->text(), mainStatusBar) != 0)
        return;

    // Row i of the list is item i of deviceItems, so the item's index is its
    // row, which the list widget counts in an int.
    const int index = static_cast<int>(deviceItems.indexOf(item));
    QListWidgetItem* taken = ui->listWidget->takeItem(index);
    if (taken) {
        delete taken;
        // The list makes the next row current on its own, and a press
        // already queued behind this wait would unmount that device, which
        // nobody picked: the next unmount waits for the user's own pick.
        ui->listWidget->setCurrentItem(nullptr);
        ui->listWidget->clearSelection();
    }
    if (index >= 0)
        deviceItems.removeAt(index);
}

void MainWindow::onActionQuit()
{
    quitRequested = true;
    close();
    // Qt 5 ends the loop when its last window closes, but Qt 6 does not when
    // that window was already hidden in the tray; the program must end either way.
    QCoreApplication::quit();
}

void MainWindow::onActionLaunch()
{
    show();
    setGeometry(savedGeometry);
}

void MainWindow::onSystemTrayClicked(QSystemTrayIcon::ActivationReason)
{
    const QPoint cursor = QCursor::pos();
    // On X11 a window that hides (the menu closed a moment ago, a message
    // box) keeps Qt's focus until the server's focus-out has come in; when no
    // window of ours gets the focus back, Qt waits 100 ms and then deactivates
    // the application, which closes every popup, even one opened in between:
    // the menu would vanish before it is painted. It opens once Qt has let go.
    const QWindow* focus = QGuiApplication::focusWindow();
    if (!focus || focus->isVisible()) {
        trayMenu->popup(cursor);
        return;
    }
    auto pending = std::make_shared<QMetaObject::Connection>();
    const auto open = [this, cursor, pending] {
        if (QObject::disconnect(*pending))
            trayMenu->popup(cursor);
    };
    *pending = connect(qApp, &QGuiApplication::focusWindowChanged, trayMenu, open);
    // Qt always lets go; should it not, the menu opens all the same.
    QTimer::singleShot(1000, trayMenu, open);
}
