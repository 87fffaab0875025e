/*
 * Declares the window that lists the client's devices and unmounts the selected one, hiding in the
 * tray on an ordinary close.
 */
#pragma once

#include <QList>
#include <QMainWindow>
#include <QRect>
#include <QString>
#include <QSystemTrayIcon>

class QCloseEvent;
class QListWidgetItem;
class QMenu;
class QStatusBar;
class Ui_MainWindow;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow();

    int initWtsChannel();
    int deinitWtsChannel();
    void setStatusMsg(QString msg);

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void onBtnRefreshClicked();
    void onBtnUnmountClicked();
    void onActionQuit();
    void onActionLaunch();
    void onSystemTrayClicked(QSystemTrayIcon::ActivationReason);

private:
    void setupSystemTray();

    // Lets the in-process tests look at the state the window keeps.
    friend struct MainWindowProbe;

    Ui_MainWindow* ui;
    // Null whenever no channel is open, so initWtsChannel and deinitWtsChannel can each be called
    // again.
    void* wtsChannel;
    QSystemTrayIcon* trayIcon;
    QMenu* trayMenu;
    // Makes closeEvent close the channel and accept instead of hiding.
    bool quitRequested;
    QRect savedGeometry;
    QStatusBar* mainStatusBar;
    QList<QListWidgetItem*> deviceItems;
};
