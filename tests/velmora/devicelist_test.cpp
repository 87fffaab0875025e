// The device list page: both buttons against a scripted client, through the
// window's own channel.
#include "velmoratest.h"

#include <QElapsedTimer>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QtTest>

#include <atomic>
#include <memory>

using namespace DeviceMessages;

// Each test gets a new window and a new peer playing the client. The peer's script runs beside the
// test, because a click on a button returns only when the window has its answer or has given up.
// So the script is started first, then the button is clicked, and join comes before peer->requests
// is read.
class DeviceListTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { initVelmoraResources(); }
    void init();
    void cleanup();

    void refreshShowsTheDevicesInOrder();
    void refreshWithoutDevices();
    void refreshWriteFailureShowsTwoBoxes();
    void refreshTimeOutShowsOneBox();
    void refreshBrokenAnswerShowsOneBox();
    void refreshAfterRefreshShowsOnlyTheLatest();
    void failingRefreshAfterAGoodOneEmptiesTheList();
    void lateListAnswerPassesForNoLaterAnswer();
    void unmountRemovesTheCurrentRow();
    void unmountWorksOnTheCurrentItemNotTheSelection();
    void unmountWithoutACurrentItemSendsNothing();
    void unmountLeavesNoRowCurrent();
    // Qt Test calls a function ending in _data first, then runs the test of the same name once for
    // each row, with init and cleanup around each run.
    void inputQueuedDuringTheWait_data();
    void inputQueuedDuringTheWait();
    void failedUnmountKeepsTheItem_data();
    void failedUnmountKeepsTheItem();
    void unmountShowsTheWaitInTheWindowsStatusBar();
    void tooLongNameStaysInTheList();
    void latin1NameFromListToRequest();

private:
    void refreshWith(const std::vector<std::string>& names);
    // Presses "Unmount device" while the client answers the request with OK.
    void pressUnmountAgainstOk();
    QStringList rows() const;
    // Looked up on each call, since every test has another window.
    QListWidget* list() const { return MainWindowProbe::ui(window.get())->listWidget; }
    QPushButton* refreshButton() const { return MainWindowProbe::ui(window.get())->btnRefresh; }
    QPushButton* unmountButton() const { return MainWindowProbe::ui(window.get())->btnUnmount; }

    std::unique_ptr<ChannelPeer> peer;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<BoxCatcher> boxes;
};

// Lets QVariant carry the type, which the "answer" column of failedUnmountKeepsTheItem needs.
Q_DECLARE_METATYPE(std::vector<uint8_t>)

void DeviceListTest::init()
{
    peer.reset(new ChannelPeer);
    peer->expectConnection();
    window.reset(new MainWindow(nullptr));
    QVERIFY(peer->accept());
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get(), deadlineMs));
    boxes.reset(new BoxCatcher(window.get()));
    raisedBoxes().clear();
}

void DeviceListTest::cleanup()
{
    // The script must have ended before anything it talks to is taken down. The catcher then goes
    // before the window it was made for, and the peer goes last, as the window is connected to it.
    peer->join();
    boxes.reset();
    disposeWindow(window);
    peer.reset();
}

// Refreshes against a client that answers with these names. The script takes its own copy of them.
// After join the request is in peer->requests and the list is up to date.
void DeviceListTest::refreshWith(const std::vector<std::string>& names)
{
    peer->run([names](ChannelPeer& p) {
        p.request();
        p.send(makeListAnswer(names));
    });
    QTest::mouseClick(refreshButton(), Qt::LeftButton);
    peer->join();
}

// Needs a current row: without one the window sends no request for the script to take.
void DeviceListTest::pressUnmountAgainstOk()
{
    peer->run([](ChannelPeer& p) {
        p.request();
        p.send(makeUnmountAnswer(UNMOUNT_OK));
    });
    QTest::mouseClick(unmountButton(), Qt::LeftButton);
    peer->join();
}

// Besides reading the texts, checks on every call that the list and deviceItems match. If they
// don't, the result is one odd row that equals no expected list, so the comparison in the calling
// test fails and names the cause.
QStringList DeviceListTest::rows() const
{
    QStringList texts;
    for (int row = 0; row < list()->count(); ++row)
        texts << list()->item(row)->text();
    // Row i holds item i of deviceItems.
    const QList<QListWidgetItem*> items = MainWindowProbe::deviceItems(window.get());
    // Compared first, so that the loop below can use one index for both.
    if (items.size() != list()->count())
        return {"deviceItems out of step"};
    for (int row = 0; row < items.size(); ++row)
        if (list()->item(row) != items[row])
            return {"deviceItems out of step"};
    return texts;
}

void DeviceListTest::refreshShowsTheDevicesInOrder()
{
    // Not in alphabetical order, so a list that sorted its rows would fail.
    refreshWith({"usb1", "cd", "sdb2"});
    QCOMPARE(rows(), QStringList({"usb1", "cd", "sdb2"}));
    QVERIFY(!list()->currentItem());
    QVERIFY(list()->selectedItems().isEmpty());
    QVERIFY(raisedBoxes().isEmpty());
    QCOMPARE(peer->requests, std::vector<Bytes>{requestMessage("list request")});
}

void DeviceListTest::refreshWithoutDevices()
{
    // An answer with no names is a good answer, so the box says that nothing was found rather than
    // that an error occurred.
    refreshWith({});
    QCOMPARE(rows(), QStringList());
    QCOMPARE(raisedBoxes().size(), 1);
    QCOMPARE(raisedBoxes()[0].parent, window.get());
    QCOMPARE(raisedBoxes()[0].title, QString("Get device list"));
    QCOMPARE(raisedBoxes()[0].text, QString("\nNo devices found!"));
    QCOMPARE(raisedBoxes()[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(raisedBoxes()[0].defaultButton, QMessageBox::NoButton);
    // raisedBoxes tells what was asked for, boxes->seen what came up on the screen; both must show
    // one box.
    QCOMPARE(boxes->seen.size(), 1);
    QCOMPARE(boxes->seen[0].parent, window.get());
}

void DeviceListTest::refreshWriteFailureShowsTwoBoxes()
{
    // With the peer gone the request can't be sent. The first box, without a parent, reports the
    // sending; the second, from the window, reports that there is no list.
    peer->hangUp();
    QTest::mouseClick(refreshButton(), Qt::LeftButton);
    QCOMPARE(raisedBoxes().size(), 2);
    QCOMPARE(raisedBoxes()[0].parent, nullptr);
    QCOMPARE(raisedBoxes()[0].title, QString("Get device list"));
    QCOMPARE(raisedBoxes()[0].text, QString("\nError sending command to client"));
    QCOMPARE(raisedBoxes()[1].parent, window.get());
    QCOMPARE(raisedBoxes()[1].title, QString("Get device list"));
    QCOMPARE(raisedBoxes()[1].text, QString("\nError getting device list from client"));
    for (const RaisedBox& box : raisedBoxes()) {
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(box.defaultButton, QMessageBox::NoButton);
    }
    // One after the other: both were on screen, each answered on its own.
    QCOMPARE(boxes->seen.size(), 2);
    QCOMPARE(boxes->seen[0].parent, nullptr);
    QCOMPARE(boxes->seen[1].parent, window.get());
    QCOMPARE(rows(), QStringList());
}

void DeviceListTest::refreshTimeOutShowsOneBox()
{
    // Takes the request and never answers. Sending worked, so only the second of the two boxes for
    // a failed write appears.
    peer->run([](ChannelPeer& p) { p.request(); });
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(refreshButton(), Qt::LeftButton);
    // Shows that the window really waited instead of failing at once.
    QVERIFY(clock.elapsed() >= 4900);
    QCOMPARE(raisedBoxes().size(), 1);
    QCOMPARE(raisedBoxes()[0].parent, window.get());
    QCOMPARE(raisedBoxes()[0].text, QString("\nError getting device list from client"));
    QCOMPARE(rows(), QStringList());
}

void DeviceListTest::refreshBrokenAnswerShowsOneBox()
{
    peer->run([](ChannelPeer& p) {
        p.request();
        // The client answers in time, but the message contradicts itself; the user sees the same
        // box as after a time-out.
        p.send(listAnswer("fewer names than the count"));
    });
    QTest::mouseClick(refreshButton(), Qt::LeftButton);
    QCOMPARE(raisedBoxes().size(), 1);
    QCOMPARE(raisedBoxes()[0].parent, window.get());
    QCOMPARE(raisedBoxes()[0].title, QString("Get device list"));
    QCOMPARE(raisedBoxes()[0].text, QString("\nError getting device list from client"));
    QCOMPARE(rows(), QStringList());
}

void DeviceListTest::refreshAfterRefreshShowsOnlyTheLatest()
{
    refreshWith({"usb1", "cd"});
    // Makes an item current that the second refresh has to remove. Rows added to the old ones
    // would give five instead of three.
    list()->setCurrentRow(1);
    refreshWith({"sdc", "dvd", "usb9"});
    QCOMPARE(rows(), QStringList({"sdc", "dvd", "usb9"}));
    QVERIFY(raisedBoxes().isEmpty());
}

void DeviceListTest::failingRefreshAfterAGoodOneEmptiesTheList()
{
    refreshWith({"usb1", "cd"});
    peer->run([](ChannelPeer& p) {
        p.request();
        // The refused answer brings no new names, yet the old rows must go: they may no longer be
        // true.
        p.send(listAnswer("length too big"));
    });
    QTest::mouseClick(refreshButton(), Qt::LeftButton);
    peer->join();
    QCOMPARE(rows(), QStringList());
    QCOMPARE(raisedBoxes().size(), 1);
    QVERIFY(MainWindowProbe::deviceItems(window.get()).isEmpty());
}

// An honest client once answers a list request after 6 s, when velmora has
// given up on it. That late answer must pass for no later one: the next
// refresh shows the client's list as it is then, and each unmount shows what
// the client really did.
void DeviceListTest::lateListAnswerPassesForNoLaterAnswer()
{
    peer->run([](ChannelPeer& p) {
        p.request();
        // Outlasts the window's wait, so the click returns while the script still sleeps, and the
        // answer is sent with nobody waiting for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(6000));
        p.send(makeListAnswer({"old1", "b", "c", "old2"}));
    });
    QTest::mouseClick(refreshButton(), Qt::LeftButton);
    QCOMPARE(raisedBoxes().size(), 1);
    QCOMPARE(raisedBoxes()[0].text, QString("\nError getting device list from client"));
    peer->join();  // the late answer now waits in the channel
    raisedBoxes().clear();

    // Taking the late answer for this one would show old1, b, c, old2.
    refreshWith({"a", "b", "c"});
    QCOMPARE(rows(), QStringList({"a", "b", "c"}));
    QVERIFY(raisedBoxes().isEmpty());

    list()->setCurrentRow(1);
    pressUnmountAgainstOk();
    // The first four bytes hold 6, low byte first: the number of bytes after them. Those are 02,
    // three zeros, 62 for "b" and the closing zero.
    QCOMPARE(peer->requests.back(), hexBytes("06 00 00 00 02 00 00 00 62 00"));
    QCOMPARE(rows(), QStringList({"a", "c"}));
    QVERIFY(raisedBoxes().isEmpty());

    // With b gone, row 1 is c, whose code is 63 in the request below. This time the client
    // refuses, so an answer left over from the unmount of b would wrongly remove the row.
    list()->setCurrentRow(1);
    peer->run([](ChannelPeer& p) {
        p.request();
        p.send(makeUnmountAnswer(UNMOUNT_BUSY));
    });
    QTest::mouseClick(unmountButton(), Qt::LeftButton);
    peer->join();
    QCOMPARE(peer->requests.back(), hexBytes("06 00 00 00 02 00 00 00 63 00"));
    QCOMPARE(rows(), QStringList({"a", "c"}));
    QCOMPARE(raisedBoxes().size(), 1);
    QCOMPARE(raisedBoxes()[0].title, QString("Unmount error"));
    QCOMPARE(raisedBoxes()[0].text, QString("\nCannot unmount device because it is in use"));
}

void DeviceListTest::unmountRemovesTheCurrentRow()
{
    refreshWith({"a", "b", "c", "d"});
    // Kept only to compare addresses; the item must not be used once its row is gone.
    QListWidgetItem* c = list()->item(2);
    list()->setCurrentRow(2);
    pressUnmountAgainstOk();
    QCOMPARE(rows(), QStringList({"a", "b", "d"}));
    QVERIFY(!MainWindowProbe::deviceItems(window.get()).contains(c));
    QCOMPARE(peer->requests.back(), hexBytes("06 00 00 00 02 00 00 00 63 00"));

    // The rows and deviceItems still agree: the row now at 2 goes next.
    list()->setCurrentRow(2);
    // Row 2 is d now, code 64. Had deviceItems kept c, the same index would have sent 63 again.
    pressUnmountAgainstOk();
    QCOMPARE(rows(), QStringList({"a", "b"}));
    QCOMPARE(peer->requests.back(), hexBytes("06 00 00 00 02 00 00 00 64 00"));
    QVERIFY(raisedBoxes().isEmpty());
}

void DeviceListTest::unmountWorksOnTheCurrentItemNotTheSelection()
{
    refreshWith({"usb1", "cd", "sdb"});
    list()->setCurrentRow(2);
    list()->clearSelection();
    // Current and selected item now differ: sdb is current, usb1 selected. The next check makes
    // sure that selecting did not move the current row, or the test would prove nothing.
    list()->item(0)->setSelected(true);
    QCOMPARE(list()->currentRow(), 2);
    pressUnmountAgainstOk();
    // Length 8: four bytes before the name, then "sdb" and its closing zero.
    QCOMPARE(peer->requests.back(), hexBytes("08 00 00 00 02 00 00 00 73 64 62 00"));
    QCOMPARE(rows(), QStringList({"usb1", "cd"}));
}

void DeviceListTest::unmountWithoutACurrentItemSendsNothing()
{
    refreshWith({"usb1", "cd"});
    list()->item(1)->setSelected(true);
    list()->setCurrentItem(nullptr);
    QVERIFY(!list()->currentItem());
    QTest::mouseClick(unmountButton(), Qt::LeftButton);
    QCOMPARE(raisedBoxes().size(), 1);
    QCOMPARE(raisedBoxes()[0].parent, window.get());
    QCOMPARE(raisedBoxes()[0].title, QString("Unmount device"));
    QCOMPARE(raisedBoxes()[0].text,
             QString("\nNo device selected. You must select a device to unmount"));
    QCOMPARE(raisedBoxes()[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(raisedBoxes()[0].defaultButton, QMessageBox::NoButton);
    std::vector<uint8_t> frame;
    // No script is running, so the test may read the channel itself; 0 tells that no frame came.
    QCOMPARE(peer->read(&frame, 200), 0);
    QCOMPARE(rows(), QStringList({"usb1", "cd"}));
}

// Taking the row out makes the list move its current item to the next row;
// that row was never picked, so nothing may be current afterwards.
void DeviceListTest::unmountLeavesNoRowCurrent()
{
    refreshWith({"a", "b", "c", "d"});
    list()->setCurrentRow(1);
    pressUnmountAgainstOk();
    QCOMPARE(rows(), QStringList({"a", "c", "d"}));
    QVERIFY(!list()->currentItem());
    QVERIFY(list()->selectedItems().isEmpty());

    // Had the list's own move to c been left in place, this second press would unmount a device
    // nobody chose.
    QTest::mouseClick(unmountButton(), Qt::LeftButton);
    QCOMPARE(raisedBoxes().size(), 1);
    QCOMPARE(raisedBoxes()[0].title, QString("Unmount device"));
    QCOMPARE(raisedBoxes()[0].text,
             QString("\nNo device selected. You must select a device to unmount"));
    std::vector<uint8_t> frame;
    QCOMPARE(peer->read(&frame, 200), 0);
    QCOMPARE(rows(), QStringList({"a", "c", "d"}));
}

// What the user does while the window waits for the client reaches the
// window only after the wait, as queued input: a press alone meets the box,
// a press after a click on a row unmounts that row.
void DeviceListTest::inputQueuedDuringTheWait_data()
{
    QTest::addColumn<int>("rowClicked");  // -1: none
    QTest::addColumn<QStringList>("unmounted");
    QTest::addColumn<QStringList>("left");
    QTest::addColumn<int>("boxCount");
    // The first press unmounts b and leaves nothing current, so the queued one finds no device and
    // raises the box.
    QTest::newRow("press alone") << -1 << QStringList({"b"}) << QStringList({"a", "c", "d"}) << 1;
    // The queued click makes a current before the queued press arrives, so b and then a are
    // unmounted and no box appears.
    QTest::newRow("row 0, then press")
        << 0 << QStringList({"b", "a"}) << QStringList({"c", "d"}) << 0;
}

void DeviceListTest::inputQueuedDuringTheWait()
{
    QFETCH(int, rowClicked);
    QFETCH(QStringList, unmounted);
    QFETCH(QStringList, left);
    QFETCH(int, boxCount);
    refreshWith({"a", "b", "c", "d"});
    list()->setCurrentRow(1);
    QListWidget* listWidget = list();
    QPushButton* button = unmountButton();
    const int answers = static_cast<int>(unmounted.size());
    auto done = std::make_shared<std::atomic<bool>>(false);
    peer->run([=](ChannelPeer& p) {
        p.request();
        if (rowClicked >= 0)
            QMetaObject::invokeMethod(
                listWidget, [=] { listWidget->setCurrentRow(rowClicked); }, Qt::QueuedConnection);
        QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        p.send(makeUnmountAnswer(UNMOUNT_OK));
        for (int i = 1; i < answers; ++i) {
            p.request();
            p.send(makeUnmountAnswer(UNMOUNT_OK));
        }
        *done = true;
    });
    QTest::mouseClick(button, Qt::LeftButton);
    // The queued input runs in the event loop, which QTRY turns.
    QTRY_VERIFY_WITH_TIMEOUT(done->load(), deadlineMs);
    QTest::qWait(300);
    peer->join();
    QStringList sent;
    for (const Bytes& frame : peer->requests) {
        Request request;
        QVERIFY(parseRequest(frame.data(), frame.size(), &request));
        sent << (request.command == CMD_GET_MOUNT_LIST
                     ? QString("list")
                     : QString::fromStdString(request.deviceName));
    }
    QCOMPARE(sent, QStringList({"list"}) + unmounted);
    QCOMPARE(rows(), left);
    QCOMPARE(raisedBoxes().size(), boxCount);
    for (const RaisedBox& box : raisedBoxes())
        QCOMPARE(box.title, QString("Unmount device"));
}

void DeviceListTest::failedUnmountKeepsTheItem_data()
{
    QTest::addColumn<std::vector<uint8_t>>("answer");
    QTest::addColumn<int>("boxCount");
    // Statuses 1 to 5 each raise one box. Status 6 and the broken message raise none here, but
    // must leave the row alone just the same.
    for (int status = 1; status <= 5; ++status)
        QTest::newRow(qPrintable(QString("status %1").arg(status)))
            << makeUnmountAnswer(uint8_t(status)) << 1;
    QTest::newRow("status 6") << makeUnmountAnswer(6) << 0;
    QTest::newRow("broken length") << unmountAnswer("length too big") << 0;
}

void DeviceListTest::failedUnmountKeepsTheItem()
{
    QFETCH(std::vector<uint8_t>, answer);
    QFETCH(int, boxCount);
    refreshWith({"usb1", "cd"});
    list()->setCurrentRow(0);
    peer->run([answer](ChannelPeer& p) {
        p.request();
        p.send(answer);
    });
    QTest::mouseClick(unmountButton(), Qt::LeftButton);
    peer->join();
    QCOMPARE(rows(), QStringList({"usb1", "cd"}));
    QCOMPARE(raisedBoxes().size(), boxCount);
    for (const RaisedBox& box : raisedBoxes()) {
        QCOMPARE(box.title, QString("Unmount error"));
        // Unlike the page's own boxes, such as "No device selected", these have no parent.
        QCOMPARE(box.parent, nullptr);
    }
}

void DeviceListTest::unmountShowsTheWaitInTheWindowsStatusBar()
{
    refreshWith({"usb1"});
    list()->setCurrentRow(0);
    QStatusBar* bar = window->statusBar();
    QCOMPARE(bar->currentMessage(), QString("Connected to client"));
    // Set up after the refresh, so it records only what the unmount does to the status bar.
    QSignalSpy messages(bar, &QStatusBar::messageChanged);
    peer->run([](ChannelPeer& p) {
        p.request();
        // Long enough for the message at one second, too short for one at two. With the clearing
        // at the end that makes two changes.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        p.send(makeUnmountAnswer(UNMOUNT_OK));
    });
    QTest::mouseClick(unmountButton(), Qt::LeftButton);
    peer->join();
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages[0][0].toString(), QString("Waiting for client to unmount device: 1 seconds"));
    QCOMPARE(messages[1][0].toString(), QString());
    QCOMPARE(rows(), QStringList());
}

void DeviceListTest::tooLongNameStaysInTheList()
{
    // One byte too long: with its closing zero the name takes 1017 bytes, and a request holds
    // 1016. The list answer has no such limit, so the name does reach the list.
    refreshWith({std::string(1016, 'x'), "cd"});
    QCOMPARE(list()->item(0)->text().size(), 1016);
    list()->setCurrentRow(0);
    QTest::mouseClick(unmountButton(), Qt::LeftButton);
    QCOMPARE(raisedBoxes().size(), 1);
    QCOMPARE(raisedBoxes()[0].parent, nullptr);
    QCOMPARE(raisedBoxes()[0].text, QString("\nDevice name too long to send to the client"));
    std::vector<uint8_t> frame;
    QCOMPARE(peer->read(&frame, 200), 0);
    QCOMPARE(list()->count(), 2);
    // The wait never began, so the old message still stands.
    QCOMPARE(window->statusBar()->currentMessage(), QString("Connected to client"));
}

void DeviceListTest::latin1NameFromListToRequest()
{
    // The bytes E9, 80 and FF are not valid UTF-8 here, so decoding them as such would lose them.
    // Latin-1 turns each byte into one character and back, which lets the client recognise its own
    // name.
    const std::string name("caf\xE9-\x80\xFF", 7);
    refreshWith({"usb1", name});
    QCOMPARE(list()->item(1)->text(), latin1(name));
    list()->setCurrentRow(1);
    pressUnmountAgainstOk();
    Request request;
    QVERIFY(parseRequest(peer->requests.back().data(), peer->requests.back().size(), &request));
    QCOMPARE(request.deviceName, name);
    QCOMPARE(rows(), QStringList({"usb1"}));
}

QTEST_MAIN(DeviceListTest)
#include "devicelist_test.moc"
