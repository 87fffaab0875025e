// The main window as it stands after construction with a channel, and the
// channel's ownership around it.
#include "velmoratest.h"

#include <zarnexapi.h>

#include <QApplication>
#include <QListWidget>
#include <QMenuBar>
#include <QMetaMethod>
#include <QPushButton>
#include <QResource>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabWidget>
#include <QToolBar>
#include <QtTest>

#include <memory>

// Checks a main window that has just been built, from the bare form up to the live window with its
// channel. The form tests call setupUi() on a plain QMainWindow and need no peer; the window tests
// mostly go through Connected, which pairs a MainWindow with a ChannelPeer. checkTree() holds what
// must be true of both. Private state is read through MainWindowProbe, while the boxes and channel
// calls recorded by the test support are shared between tests and emptied before each one.
class SpineTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { initVelmoraResources(); }
    // Qt Test calls this before each test function, so a count such as channelOpenCalls() == 1
    // covers that test alone, including the open made by the window's constructor.
    void init()
    {
        raisedBoxes().clear();
        resetChannelCalls();
    }

    void formBuildsTheWidgetTree();
    void formKeepsANameGivenBefore();
    void formTabTextsFollowTheirPages();
    void windowLabelsTabsAndReportsTheConnection();
    void windowKeepsTheFixedLayoutWhenResized();
    void initWithAChannelOpenOpensNothing();
    void deinitWithoutAChannelCallsNothing();
    void destroyingTheWindowKeepsTheChannelOpen();
    void eachClickRunsItsSlotOnce();
    void metaObjectHoldsTheFivePrivateSlotsInOrder();
    void trayImageIsStoredRaw();
};

namespace {

// One row of the widget table. A default QRect() has zero width and height, so isNull() holds and
// the position goes unchecked.
struct Expected {
    const char* name;
    const char* className;
    const char* parentName;  // nullptr: the window itself
    QRect geometry;          // null: not checked
};

// Runs on the bare form and on the finished MainWindow, so it leaves out what differs between
// them: the tab texts and the status bar. A failing QCOMPARE returns from this helper only; the
// calling test is marked failed but runs on.
void checkTree(QMainWindow* window, Ui_MainWindow* ui)
{
    // clang-format off
    const QList<QPair<QWidget*, Expected>> widgets = {
        {ui->centralWidget, {"centralWidget", "QWidget", nullptr, QRect()}},
        {ui->tabWidget, {"tabWidget", "QTabWidget", "centralWidget", QRect(0, 0, 511, 291)}},
        {ui->tabUnmount, {"tabUnmount", "QWidget", "qt_tabwidget_stackedwidget", QRect()}},
        {ui->listWidget, {"listWidget", "QListWidget", "tabUnmount", QRect(10, 10, 321, 221)}},
        {ui->btnUnmount, {"btnUnmount", "QPushButton", "tabUnmount", QRect(350, 60, 141, 27)}},
        {ui->btnRefresh, {"btnRefresh", "QPushButton", "tabUnmount", QRect(350, 10, 141, 27)}},
        {ui->tab_2, {"tab_2", "QWidget", "qt_tabwidget_stackedwidget", QRect()}},
        {ui->menuBar, {"menuBar", "QMenuBar", nullptr, QRect(0, 0, 541, 25)}},
        {ui->mainToolBar, {"mainToolBar", "QToolBar", nullptr, QRect()}},
    };
    // clang-format on
    for (const auto& entry : widgets) {
        QWidget* widget = entry.first;
        const Expected& expected = entry.second;
        QVERIFY2(widget, expected.name);
        QCOMPARE(widget->objectName(), QString(expected.name));
        QCOMPARE(widget->metaObject()->className(), expected.className);
        QCOMPARE(window->findChild<QWidget*>(expected.name), widget);
        // QTabWidget moves its pages into an internal stack, so the two pages have
        // qt_tabwidget_stackedwidget as parent and not tabWidget.
        if (expected.parentName)
            QCOMPARE(widget->parentWidget()->objectName(), QString(expected.parentName));
        else
            QCOMPARE(widget->parentWidget(), window);
        if (!expected.geometry.isNull())
            QCOMPARE(widget->geometry(), expected.geometry);
    }
    QCOMPARE(window->centralWidget(), ui->centralWidget);
    QCOMPARE(window->menuWidget(), ui->menuBar);
    QCOMPARE(window->toolBarArea(ui->mainToolBar), Qt::TopToolBarArea);
    QCOMPARE(ui->tabWidget->count(), 2);
    QCOMPARE(ui->tabWidget->widget(0), ui->tabUnmount);
    QCOMPARE(ui->tabWidget->widget(1), ui->tab_2);
    QCOMPARE(ui->tabWidget->currentIndex(), 0);
    QCOMPARE(ui->tab_2->children().size(), 0);
    QCOMPARE(ui->listWidget->count(), 0);
    QVERIFY(ui->menuBar->actions().isEmpty());
    QVERIFY(ui->mainToolBar->actions().isEmpty());
    QCOMPARE(window->windowTitle(), QString("Velmora"));
    QCOMPARE(ui->btnUnmount->text(), QString("Unmount device"));
    QCOMPARE(ui->btnRefresh->text(), QString("Get device list"));
    // With no layouts the coordinates in the table are absolute, which
    // windowKeepsTheFixedLayoutWhenResized() relies on.
    QVERIFY(!ui->centralWidget->layout());
    QVERIFY(!ui->tabUnmount->layout());
}

// A window connected to a fresh peer, with the peer holding the connection.
struct Connected {
    // Declared before the window, so it is destroyed after it: the peer outlives the window's side
    // of the connection.
    ChannelPeer peer;
    std::unique_ptr<MainWindow> window;
    Connected()
    {
        // The constructor of MainWindow opens the channel itself, so the peer must be expecting
        // the connection before the window is made; accept() then completes the pair.
        peer.expectConnection();
        window.reset(new MainWindow(nullptr));
        // QVERIFY would only return from this constructor and let the test go on unconnected;
        // qFatal ends the program instead.
        if (!peer.accept())
            qFatal("velmora did not connect");
    }
    // Also runs with the pointer already empty, after destroyingTheWindowKeepsTheChannelOpen() has
    // reset it.
    ~Connected() { disposeWindow(window); }
};

}  // namespace

void SpineTest::formBuildsTheWidgetTree()
{
    QMainWindow window;
    Ui_MainWindow ui;
    ui.setupUi(&window);
    QCOMPARE(window.objectName(), QString("MainWindow"));
    QCOMPARE(window.size(), QSize(541, 355));
    checkTree(&window, &ui);
    // Compared here and not in checkTree(), because MainWindow puts a bar of its own in place of
    // this one.
    QCOMPARE(window.statusBar(), ui.statusBar);
    QCOMPARE(ui.statusBar->objectName(), QString("statusBar"));
    QCOMPARE(ui.tabWidget->tabText(0), QString("Tab 1"));
    QCOMPARE(ui.tabWidget->tabText(1), QString("Tab 2"));
    QVERIFY(!window.isVisible());
}

void SpineTest::formKeepsANameGivenBefore()
{
    QMainWindow window;
    // setupUi() may set the name only when it is still empty, as in formBuildsTheWidgetTree(),
    // where the window ends up as "MainWindow".
    window.setObjectName("velmoraMain");
    Ui_MainWindow ui;
    ui.setupUi(&window);
    QCOMPARE(window.objectName(), QString("velmoraMain"));
}

void SpineTest::formTabTextsFollowTheirPages()
{
    // Once the texts are set again, each lands on its page, not on a fixed index.
    QMainWindow window;
    Ui_MainWindow ui;
    ui.setupUi(&window);
    // Now tab_2 is at index 0 and tabUnmount at index 1. Setting texts by fixed index would put
    // "Tab 1" on tab_2; looking up each page with indexOf() puts it on tabUnmount.
    ui.tabWidget->tabBar()->moveTab(0, 1);
    QCOMPARE(ui.tabWidget->widget(1), ui.tabUnmount);
    ui.retranslateUi(&window);
    QCOMPARE(ui.tabWidget->tabText(ui.tabWidget->indexOf(ui.tabUnmount)), QString("Tab 1"));
    QCOMPARE(ui.tabWidget->tabText(ui.tabWidget->indexOf(ui.tab_2)), QString("Tab 2"));
}

void SpineTest::windowLabelsTabsAndReportsTheConnection()
{
    Connected c;
    MainWindow* window = c.window.get();
    Ui_MainWindow* ui = MainWindowProbe::ui(window);
    checkTree(window, ui);
    QCOMPARE(window->objectName(), QString("MainWindow"));
    QCOMPARE(ui->tabWidget->tabText(0), QString("Unmount drives"));
    QCOMPARE(ui->tabWidget->tabText(1), QString(""));

    QStatusBar* bar = MainWindowProbe::mainStatusBar(window);
    QVERIFY(bar);
    QCOMPARE(window->statusBar(), bar);
    // The missing name tells this bar from the form's, which is called "statusBar".
    QVERIFY(bar->objectName().isEmpty());
    QCOMPARE(bar->currentMessage(), QString("Connected to client"));
    // The window drops the form's own status bar.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // QMainWindow gives up a replaced status bar through deleteLater(). No event loop runs here,
    // so without the delivery above the old bar would still be found as a child.
    QVERIFY(!window->findChild<QStatusBar*>("statusBar"));

    QVERIFY(MainWindowProbe::channel(window));
    QVERIFY(!MainWindowProbe::quitRequested(window));
    QVERIFY(MainWindowProbe::trayIcon(window));
    // Saved during construction, before any show, so it has the size the form sets.
    QCOMPARE(MainWindowProbe::savedGeometry(window).size(), QSize(541, 355));
    QVERIFY(MainWindowProbe::deviceItems(window).isEmpty());
    QCOMPARE(channelOpenCalls(), 1);
    QVERIFY(raisedBoxes().isEmpty());
    QVERIFY(!window->isVisible());
}

void SpineTest::windowKeepsTheFixedLayoutWhenResized()
{
    Connected c;
    Ui_MainWindow* ui = MainWindowProbe::ui(c.window.get());
    c.window->show();
    // Layout work is put off until a window is shown, so a resize of a hidden window would prove
    // little.
    QVERIFY(QTest::qWaitForWindowExposed(c.window.get(), deadlineMs));
    c.window->resize(900, 700);
    QTest::qWait(50);
    QCOMPARE(ui->tabWidget->geometry(), QRect(0, 0, 511, 291));
    QCOMPARE(ui->listWidget->geometry(), QRect(10, 10, 321, 221));
    QCOMPARE(ui->btnRefresh->geometry(), QRect(350, 10, 141, 27));
    QCOMPARE(ui->btnUnmount->geometry(), QRect(350, 60, 141, 27));
}

void SpineTest::initWithAChannelOpenOpensNothing()
{
    Connected c;
    // A second open would show in one of three ways: another handle, a count of 2, or a new
    // connection waiting at the peer.
    void* channel = MainWindowProbe::channel(c.window.get());
    QCOMPARE(c.window->initWtsChannel(), 0);
    QCOMPARE(MainWindowProbe::channel(c.window.get()), channel);
    QCOMPARE(channelOpenCalls(), 1);
    QVERIFY(!c.peer.connectionPending(200));
    QVERIFY(raisedBoxes().isEmpty());
}

void SpineTest::deinitWithoutAChannelCallsNothing()
{
    // Must exist before the window, whose constructor raises the failure box and waits for its
    // answer.
    BoxCatcher boxes;
    ChannelPeer peer;
    // Nobody listens once the folder is emptied, so the open fails.
    const QByteArray emptyDir = QByteArray(peer.dir().c_str()) + "/none";
    QDir().mkdir(emptyDir);
    QFile::setPermissions(emptyDir,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Set before the window is made, since the constructor does the opening.
    qputenv("ZARNEX_VC_DIR", emptyDir);
    MainWindow window(nullptr);
    QCOMPARE(boxes.seen.size(), 1);
    // Swallow the pending quit so later event loops still run.
    const std::optional<int> loopCode = loopEnd();
    QVERIFY2(loopCode, loopEndMissing);
    QCOMPARE(*loopCode, 0);

    // Clears what the failed open recorded, so the zero below speaks for deinitWtsChannel() alone.
    resetChannelCalls();
    QCOMPARE(window.deinitWtsChannel(), -1);
    QCOMPARE(channelCloseCalls(), 0);
}

void SpineTest::destroyingTheWindowKeepsTheChannelOpen()
{
    Connected c;
    // Kept because the window, which holds the handle, is about to go.
    void* channel = MainWindowProbe::channel(c.window.get());
    c.window.reset();
    QCOMPARE(channelCloseCalls(), 0);
    std::vector<uint8_t> frame;
    // 0 means that neither a frame nor the end of the connection arrived within the wait.
    QCOMPARE(c.peer.read(&frame, 300), 0);
    // No window is left to close the channel, so the test does it.
    WTSVirtualChannelClose(channel);
}

void SpineTest::eachClickRunsItsSlotOnce()
{
    Connected c;
    Ui_MainWindow* ui = MainWindowProbe::ui(c.window.get());
    c.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(c.window.get(), deadlineMs));

    // The peer's script runs alongside the click, because the slot sends its request and takes in
    // the answer while mouseClick() is still being handled.
    c.peer.run([](ChannelPeer& peer) {
        peer.request();
        peer.send(DeviceMessages::makeListAnswer({"usb1"}));
        // A second request would show up here.
        peer.request(300);
    });
    QTest::mouseClick(ui->btnRefresh, Qt::LeftButton);
    c.peer.join();
    // Read only after join(), when the script has finished. A button connected twice would give
    // two requests here.
    QCOMPARE(c.peer.requests.size(), size_t(1));
    QCOMPARE(ui->listWidget->count(), 1);

    BoxCatcher boxes;
    // With no current item the unmount slot stops at its warning box, so one click means one box
    // and no frame to the peer.
    ui->listWidget->setCurrentItem(nullptr);
    QTest::mouseClick(ui->btnUnmount, Qt::LeftButton);
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(raisedBoxes().size(), 1);
    QCOMPARE(boxes.seen[0].text,
             QString("\nNo device selected. You must select a device to unmount"));
    std::vector<uint8_t> frame;
    QCOMPARE(c.peer.read(&frame, 200), 0);
}

// The connections name the slots as functions, so nothing needs them in the
// meta-object; they stay there all the same, as the class declares them.
void SpineTest::metaObjectHoldsTheFivePrivateSlotsInOrder()
{
    const QMetaObject& meta = MainWindow::staticMetaObject;
    QCOMPARE(meta.className(), "MainWindow");
    QCOMPARE(meta.superClass(), &QMainWindow::staticMetaObject);
    QStringList declared;
    // methodOffset() skips what QMainWindow and its bases declare, so the loop sees only
    // MainWindow's own methods. A signal or a public slot added to the class fails in the loop.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        QCOMPARE(method.access(), QMetaMethod::Private);
        declared << QString::fromLatin1(method.methodSignature());
    }
    // Names, argument types and order must all match, so adding, renaming or moving a slot in the
    // class means changing this list too.
    QCOMPARE(declared, QStringList({"onBtnRefreshClicked()", "onBtnUnmountClicked()",
                                    "onActionQuit()", "onActionLaunch()",
                                    "onSystemTrayClicked(QSystemTrayIcon::ActivationReason)"}));
    // Equal numbers mean the class adds no property of its own.
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
}

void SpineTest::trayImageIsStoredRaw()
{
    QResource image(":/images/resources/images/tools.gif");
    QVERIFY(image.isValid());
#if QT_VERSION >= QT_VERSION_CHECK(5, 13, 0)
    QCOMPARE(image.compressionAlgorithm(), QResource::NoCompression);
#else
    QVERIFY(!image.isCompressed());
#endif
    // data() returns the bytes as stored, so the GIF signature shows at the front only when the
    // resource is uncompressed.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(image.data()), 6), QByteArray("GIF89a"));
    QImage picture(":/images/resources/images/tools.gif");
    // Goes through Qt's image reader, so this also needs GIF support at run time.
    QCOMPARE(picture.size(), QSize(171, 183));
}

// Creates the application object the widgets need, then runs the tests. The .moc include below is
// needed because a Q_OBJECT class is defined in this .cpp.
QTEST_MAIN(SpineTest)
#include "spine_test.moc"
