// Life in the tray: the icon, its menu, hiding on close and the one real
// close that ends the program. Needs a tray host on the display.
#include "velmoratest.h"

#include <QAbstractNativeEventFilter>
#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSignalSpy>
#include <QThread>
#include <QWindow>
#include <QtTest>

#include <xcb/xcb.h>

#include <memory>

Q_DECLARE_METATYPE(QSystemTrayIcon::ActivationReason)

class TrayTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void balloonShownOnceAtStart();
    void menuHasTwoEntriesAndNoShortcuts();
    void iconComesFromTheResource();
    void everyActivationPopsTheMenuAtTheCursor_data();
    void everyActivationPopsTheMenuAtTheCursor();
    void clickOnTheIconPopsTheMenu();
    void menuOpenedRightAfterTheLastOneClosedStaysOpen();
    void menuThatWaitsForQtOpensOnce();
    void closeHidesAndKeepsTheChannel();
    void launchRestoresTheGeometryOfTheHide();
    void launchWhileShownReturnsToTheFirstGeometry();
    void quitClosesTheChannelOnceAndEndsTheLoop_data();
    void quitClosesTheChannelOnceAndEndsTheLoop();

private:
    QAction* action(const QString& text) const;
    void closeTheMenuWhileQtKeepsItsFocus(const QPoint& cursor);

    std::unique_ptr<ChannelPeer> peer;
    std::unique_ptr<MainWindow> window;
    QRect firstGeometry;
};

namespace {

// Notes the latest widget of one class to be shown, such as Qt's balloon.
class ShownWidget : public QObject {
public:
    explicit ShownWidget(const char* wantedClass) : className(wantedClass)
    {
        qApp->installEventFilter(this);
    }
    QPointer<QWidget> last;

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() == QEvent::Show && object->isWidgetType()
            && qstrcmp(object->metaObject()->className(), className) == 0)
            last = static_cast<QWidget*>(object);
        return false;
    }

private:
    const char* className;
};

// Counts events of one type on one widget: its shows, its hides.
class EventCounter : public QObject {
public:
    EventCounter(QWidget* widget, QEvent::Type counted) : type(counted)
    {
        widget->installEventFilter(this);
    }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == type)
            ++count;
        return false;
    }

private:
    QEvent::Type type;
};

// The X server's focus-ins and focus-outs as they reach Qt, with the window
// each is for.
class FocusEvents : public QAbstractNativeEventFilter {
public:
    FocusEvents() { qApp->installNativeEventFilter(this); }
    ~FocusEvents() override { qApp->removeNativeEventFilter(this); }
    QList<QPair<int, WId>> seen;

    bool has(int type, WId window) const { return seen.contains(qMakePair(type, window)); }

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
#else
    bool nativeEventFilter(const QByteArray& type, void* message, long*) override
#endif
    {
        if (type != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const int kind = event->response_type & 0x7f;
        if (kind == XCB_FOCUS_IN || kind == XCB_FOCUS_OUT)
            seen.append(
                qMakePair(kind, WId(reinterpret_cast<const xcb_focus_in_event_t*>(event)->event)));
        return false;
    }
};

QWidget* trayIconWidget(QSystemTrayIcon* icon)
{
    // Qt's X11 tray icon is a small top-level widget embedded by the tray host.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == "QSystemTrayIconSys" && top->isVisible()
            && top->mapToGlobal(QPoint(0, 0)) == icon->geometry().topLeft())
            return top;
    return nullptr;
}

}  // namespace

void TrayTest::initTestCase()
{
    initVelmoraResources();
    QVERIFY2(QSystemTrayIcon::isSystemTrayAvailable(), "no tray host on this display");
}

void TrayTest::init()
{
    raisedBoxes().clear();
    resetChannelCalls();
    peer.reset(new ChannelPeer);
    peer->expectConnection();
    window.reset(new MainWindow(nullptr));
    QVERIFY(peer->accept());
    firstGeometry = MainWindowProbe::savedGeometry(window.get());
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get(), deadlineMs));
}

void TrayTest::cleanup()
{
    peer->join();
    if (MainWindowProbe::trayIcon(window.get()))
        MainWindowProbe::trayIcon(window.get())->hide();
    disposeWindow(window);
    peer.reset();
}

QAction* TrayTest::action(const QString& text) const
{
    for (QAction* entry : MainWindowProbe::trayMenu(window.get())->actions())
        if (entry->text() == text)
            return entry;
    return nullptr;
}

void TrayTest::balloonShownOnceAtStart()
{
    // A window of its own, so the balloon is seen from its start.
    disposeWindow(window);
    peer.reset(new ChannelPeer);
    shownBalloons().clear();
    ShownWidget balloons("QBalloonTip");
    peer->expectConnection();
    window.reset(new MainWindow(nullptr));
    QVERIFY(peer->accept());

    QCOMPARE(shownBalloons().size(), 1);
    const ShownBalloon& asked = shownBalloons()[0];
    QCOMPARE(asked.icon, MainWindowProbe::trayIcon(window.get()));
    QCOMPARE(asked.title, QString("Velmora"));
    QCOMPARE(asked.text, QString("Click on the velmora icon to launch velmora"));
    QCOMPARE(asked.messageIcon, QSystemTrayIcon::Information);
    QCOMPARE(asked.timeoutMs, 3000);

    QTRY_VERIFY_WITH_TIMEOUT(balloons.last && balloons.last->isVisible(), deadlineMs);
    QStringList texts;
    for (QLabel* label : balloons.last->findChildren<QLabel*>())
        texts << label->text();
    QVERIFY2(texts.contains("Velmora"), qPrintable(texts.join('|')));
    QVERIFY2(texts.contains("Click on the velmora icon to launch velmora"),
             qPrintable(texts.join('|')));
    // It goes by itself after its 3000 ms, and nothing shows it again.
    QElapsedTimer clock;
    clock.start();
    QTRY_VERIFY_WITH_TIMEOUT(!balloons.last || !balloons.last->isVisible(), deadlineMs);
    QVERIFY2(clock.elapsed() >= 2000, QByteArray::number(clock.elapsed()));
    QTest::qWait(200);
    QCOMPARE(shownBalloons().size(), 1);
}

void TrayTest::menuHasTwoEntriesAndNoShortcuts()
{
    QMenu* menu = MainWindowProbe::trayMenu(window.get());
    QVERIFY(menu);
    QCOMPARE(menu->parentWidget(), window.get());
    QCOMPARE(window->findChild<QMenu*>(), menu);
    const QList<QAction*> entries = menu->actions();
    QCOMPARE(entries.size(), 3);
    QCOMPARE(entries[0]->text(), QString("Launch Velmora"));
    QVERIFY(entries[1]->isSeparator());
    QCOMPARE(entries[2]->text(), QString("Quit"));
    for (QAction* entry : entries) {
        QVERIFY(entry->shortcut().isEmpty());
        QVERIFY(entry->icon().isNull());
        QCOMPARE(entry->parent(), menu);
    }
}

void TrayTest::iconComesFromTheResource()
{
    QSystemTrayIcon* icon = MainWindowProbe::trayIcon(window.get());
    QVERIFY(icon);
    QVERIFY(!icon->parent());
    QVERIFY(icon->isVisible());
    QVERIFY(icon->toolTip().isEmpty());
    QCOMPARE(icon->contextMenu(), MainWindowProbe::trayMenu(window.get()));
    // Premultiplied on both sides: a transparent pixel keeps no colour.
    const QImage expected = QImage(":/images/resources/images/tools.gif")
                                .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QVERIFY(!expected.isNull());
    const QImage shown = icon->icon().pixmap(expected.size()).toImage();
    QCOMPARE(shown.convertToFormat(QImage::Format_ARGB32_Premultiplied), expected);
    QTRY_VERIFY_WITH_TIMEOUT(trayIconWidget(icon), deadlineMs);
}

void TrayTest::everyActivationPopsTheMenuAtTheCursor_data()
{
    QTest::addColumn<QSystemTrayIcon::ActivationReason>("reason");
    QTest::addColumn<QPoint>("cursor");
    QTest::newRow("trigger") << QSystemTrayIcon::Trigger << QPoint(400, 300);
    QTest::newRow("double click") << QSystemTrayIcon::DoubleClick << QPoint(250, 520);
    QTest::newRow("middle click") << QSystemTrayIcon::MiddleClick << QPoint(600, 100);
    QTest::newRow("context") << QSystemTrayIcon::Context << QPoint(123, 456);
    QTest::newRow("unknown") << QSystemTrayIcon::Unknown << QPoint(700, 650);
}

void TrayTest::everyActivationPopsTheMenuAtTheCursor()
{
    QFETCH(QSystemTrayIcon::ActivationReason, reason);
    QFETCH(QPoint, cursor);
    QMenu* menu = MainWindowProbe::trayMenu(window.get());
    QCursor::setPos(cursor);
    QTRY_COMPARE_WITH_TIMEOUT(QCursor::pos(), cursor, deadlineMs);
    emit MainWindowProbe::trayIcon(window.get())->activated(reason);
    // The menu of the row before may still hold Qt's focus: it waits for that.
    QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), deadlineMs);
    QCOMPARE(menu->pos(), cursor);
    QVERIFY(!menu->activeAction());
    menu->hide();
    QVERIFY(window->isVisible());
}

void TrayTest::clickOnTheIconPopsTheMenu()
{
    QSystemTrayIcon* icon = MainWindowProbe::trayIcon(window.get());
    QWidget* iconWidget = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((iconWidget = trayIconWidget(icon)), deadlineMs);
    const QPoint centre = icon->geometry().center();
    QCursor::setPos(centre);
    QTRY_COMPARE_WITH_TIMEOUT(QCursor::pos(), centre, deadlineMs);
    QSignalSpy activations(icon, &QSystemTrayIcon::activated);
    QTest::mouseClick(iconWidget, Qt::LeftButton, Qt::NoModifier, iconWidget->rect().center());
    QCOMPARE(activations.size(), 1);
    QMenu* menu = MainWindowProbe::trayMenu(window.get());
    QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), deadlineMs);
    // A left click is not a context request: the menu is velmora's own popup,
    // pushed back onto the screen near the tray.
    QVERIFY(QGuiApplication::primaryScreen()->geometry().contains(menu->geometry()));
    QVERIFY(menu->geometry().left() <= centre.x());
    menu->hide();
}

// With the window in the tray and the focus elsewhere, so that nothing of
// the program takes the focus back, opens the tray menu at `cursor` and
// closes it; returns once the closed menu's focus-out has reached Qt, which
// (Qt 5) still counts that menu as its focus window: an activation now waits
// for Qt to let go.
void TrayTest::closeTheMenuWhileQtKeepsItsFocus(const QPoint& cursor)
{
    window->close();
    QTRY_VERIFY_WITH_TIMEOUT(!QGuiApplication::focusWindow(), deadlineMs);
    QSystemTrayIcon* icon = MainWindowProbe::trayIcon(window.get());
    QMenu* menu = MainWindowProbe::trayMenu(window.get());
    QCursor::setPos(cursor);
    QTRY_COMPARE_WITH_TIMEOUT(QCursor::pos(), cursor, deadlineMs);
    emit icon->activated(QSystemTrayIcon::Trigger);
    QTRY_VERIFY_WITH_TIMEOUT(
        menu->isVisible() && QGuiApplication::focusWindow() == menu->windowHandle(), deadlineMs);

    FocusEvents focus;
    const WId closed = menu->winId();
    menu->hide();
    QElapsedTimer clock;
    clock.start();
    while (!focus.has(XCB_FOCUS_OUT, closed) && clock.elapsed() < deadlineMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    QVERIFY2(focus.has(XCB_FOCUS_OUT, closed), "the closed menu's focus-out never came");
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 drops a closed menu's window, and its focus with it.
    QVERIFY(QGuiApplication::focusWindow() && !QGuiApplication::focusWindow()->isVisible());
#endif
}

// Qt 5 on X11 keeps a closed menu's window as its focus window until the
// server's focus-out has come in, and 100 ms after that, when nothing of the
// program has the focus, deactivates the program, which closes every popup.
// A menu opened again in between on a busy desktop, where the program does
// not get to that focus-in of the new menu in time, would flash and vanish.
void TrayTest::menuOpenedRightAfterTheLastOneClosedStaysOpen()
{
    const QPoint cursor(420, 330);
    closeTheMenuWhileQtKeepsItsFocus(cursor);
    if (QTest::currentTestFailed())
        return;
    QSystemTrayIcon* icon = MainWindowProbe::trayIcon(window.get());
    QMenu* menu = MainWindowProbe::trayMenu(window.get());

    FocusEvents focus;
    EventCounter hides(menu, QEvent::Hide);
    emit icon->activated(QSystemTrayIcon::Trigger);
    // The program is busy beyond Qt's 100 ms, as on a loaded desktop.
    QThread::msleep(300);
    // Open means: shown, and the server's focus-in for it handled.
    QTRY_VERIFY_WITH_TIMEOUT(hides.count > 0
                                 || (menu->isVisible()
                                     && focus.has(XCB_FOCUS_IN, menu->internalWinId())
                                     && QGuiApplication::focusWindow() == menu->windowHandle()),
                             deadlineMs);
    QVERIFY2(hides.count == 0, "the menu closed itself");
    QCOMPARE(menu->pos(), cursor);
    QVERIFY(!menu->activeAction());
    menu->hide();
}

// The menu that waits for Qt to let go of a closed window's focus opens
// once: when Qt lets go, or after a second should it not. Closed by the
// user before that second is over, it stays closed.
void TrayTest::menuThatWaitsForQtOpensOnce()
{
    const QPoint cursor(380, 290);
    closeTheMenuWhileQtKeepsItsFocus(cursor);
    if (QTest::currentTestFailed())
        return;
    QMenu* menu = MainWindowProbe::trayMenu(window.get());
    EventCounter shows(menu, QEvent::Show);

    emit MainWindowProbe::trayIcon(window.get())->activated(QSystemTrayIcon::Trigger);
    // Started after the window's own second and as long: it fires after it.
    QObject timers;
    bool secondOver = false;
    QTimer::singleShot(1000, &timers, [&secondOver] { secondOver = true; });
    QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), deadlineMs);
    QCOMPARE(menu->pos(), cursor);
    menu->hide();
    QTRY_VERIFY_WITH_TIMEOUT(secondOver, deadlineMs);
    QCoreApplication::processEvents();
    QVERIFY2(!menu->isVisible(), "the menu opened again after the user had closed it");
    QCOMPARE(shows.count, 1);
}

void TrayTest::closeHidesAndKeepsTheChannel()
{
    QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
    const QRect placed(120, 140, 600, 400);
    window->setGeometry(placed);
    QTRY_COMPARE_WITH_TIMEOUT(window->geometry(), placed, deadlineMs);

    QVERIFY(!window->close());
    QVERIFY(!window->isVisible());
    QCOMPARE(MainWindowProbe::savedGeometry(window.get()), placed);
    QVERIFY(MainWindowProbe::trayIcon(window.get())->isVisible());
    QCOMPARE(lastClosed.size(), 0);
    QCOMPARE(channelCloseCalls(), 0);
    QVERIFY(MainWindowProbe::channel(window.get()));
    std::vector<uint8_t> frame;
    QCOMPARE(peer->read(&frame, 300), 0);
    QTest::qWait(100);
    QCOMPARE(lastClosed.size(), 0);
}

void TrayTest::launchRestoresTheGeometryOfTheHide()
{
    const QRect placed(200, 180, 560, 380);
    window->setGeometry(placed);
    QTRY_COMPARE_WITH_TIMEOUT(window->geometry(), placed, deadlineMs);
    window->close();
    QVERIFY(!window->isVisible());

    action("Launch Velmora")->trigger();
    QVERIFY(window->isVisible());
    QCOMPARE(window->geometry(), placed);
    QTest::qWait(50);
    QCOMPARE(window->geometry(), placed);

    // Once shown again, Launch brings it back to where the hide left it.
    window->setGeometry(QRect(30, 40, 541, 355));
    QTRY_COMPARE_WITH_TIMEOUT(window->geometry(), QRect(30, 40, 541, 355), deadlineMs);
    action("Launch Velmora")->trigger();
    QCOMPARE(window->geometry(), placed);
}

void TrayTest::launchWhileShownReturnsToTheFirstGeometry()
{
    EventCounter hides(window.get(), QEvent::Hide);
    QCOMPARE(firstGeometry.size(), QSize(541, 355));
    window->setGeometry(QRect(300, 250, 700, 500));
    QTRY_COMPARE_WITH_TIMEOUT(window->geometry(), QRect(300, 250, 700, 500), deadlineMs);
    action("Launch Velmora")->trigger();
    QVERIFY(window->isVisible());
    QCOMPARE(window->geometry(), firstGeometry);
    QCOMPARE(hides.count, 0);
}

void TrayTest::quitClosesTheChannelOnceAndEndsTheLoop_data()
{
    QTest::addColumn<bool>("fromTray");
    QTest::newRow("window shown") << false;
    QTest::newRow("window in the tray") << true;
}

void TrayTest::quitClosesTheChannelOnceAndEndsTheLoop()
{
    QFETCH(bool, fromTray);
    bool endBeforeQuit = true;
    bool endAfterQuit = false;
    int closesAfterQuit = -1;
    bool visibleAfterQuit = true;
    QPointer<MainWindow> alive(window.get());

    QTimer::singleShot(0, [&] {
        if (fromTray)
            window->close();
        std::vector<uint8_t> frame;
        endBeforeQuit = peer->read(&frame, 100) != 0;
        action("Quit")->trigger();
        // Still inside the loop, the window not yet destroyed.
        endAfterQuit = alive && peer->sawEnd(2000);
        closesAfterQuit = channelCloseCalls();
        visibleAfterQuit = window->isVisible();
        // Further close requests do not close the channel again.
        window->close();
        QCOMPARE(window->deinitWtsChannel(), -1);
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, [] { qApp->exit(99); });
    watchdog.start(10000);

    QCOMPARE(qApp->exec(), 0);
    QVERIFY(!endBeforeQuit);
    QVERIFY(endAfterQuit);
    QCOMPARE(closesAfterQuit, 1);
    QCOMPARE(channelCloseCalls(), 1);
    QVERIFY(!visibleAfterQuit);
    QVERIFY(MainWindowProbe::quitRequested(window.get()));
    QVERIFY(!peer->connectionPending(100));
    QVERIFY(raisedBoxes().isEmpty());
}

QTEST_MAIN(TrayTest)
#include "tray_test.moc"
