// velmora's client operations against a client that misbehaves on purpose,
// over the real channel library. Each case ends as velmora is meant to end it
// (a box or a silent -1, the list untouched), and then a follow-up request
// shows whether the channel is still usable and what it reads next.
#include "misbehavingclient.h"

#include "boxcatcher.h"
#include "devicemessages.h"
#include "listitems.h"
#include "messagetables.h"
#include "qtestbounds.h"
#include "utils.h"

#include <QApplication>
#include <QListWidgetItem>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QStringList>
#include <QTimer>
#include <QtTest>

namespace {

// Every channel read and write is bounded (channel_bounds); a wait that
// outlasts its bound names the test function it ended.
[[maybe_unused]] const bool testsNamed = nameQtTests("velmora.ChannelFaults.");

const Bytes& listRequest = requestMessage("list request");
const Bytes& usb1AndCd = listAnswer("usb1 and cd");
const Bytes& unmountOk = unmountAnswer("ok");
const Bytes& unmountBusy = unmountAnswer("busy");
const Bytes afterList = DeviceMessages::makeListAnswer({"after"});

const QString writeFailed = "\nError sending command to client";
const QString busyText = "\nCannot unmount device because it is in use";
const QString waiting = "Waiting for client to unmount device: %1 seconds";
const QString busyBox = "Unmount error|" + busyText;
const QString sendFailed = "Unmount device|" + writeFailed;

Bytes prefix(const Bytes& bytes, std::size_t n)
{
    return Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
}

// A list answer whose length field counts all of `size` bytes.
Bytes listAnswerOfSize(std::size_t size)
{
    Bytes answer = DeviceMessages::makeListAnswer({"usb1"});
    answer.resize(size, 0);
    DeviceMessages::writeLe32(answer.data(), uint32_t(size - 4));
    return answer;
}

// Exactly fills velmora's 8192-byte buffer with a good answer, then goes on.
Bytes listAnswerThenMore(std::size_t extra)
{
    Bytes answer = listAnswerOfSize(DeviceMessages::LIST_ANSWER_MAX);
    answer.resize(answer.size() + extra, 0xEE);
    return answer;
}

Bytes unmountAnswerOfSize(std::size_t size)
{
    Bytes answer = unmountOk;
    answer.resize(size, 0);
    DeviceMessages::writeLe32(answer.data(), uint32_t(size - 4));
    return answer;
}

// What becomes of the channel after the fault.
enum class After {
    Usable,  // the next request is written and read normally
    Failed,  // the channel has failed: the next write fails with its box
};

struct ListCase {
    const char* name;
    Script script;      // the fault; the follow-up is added below
    QStringList items;  // what getMountList appends, after "old"
    int result;
    After after;
    QStringList nextItems;  // what the follow-up request yields
};

const std::vector<ListCase>& listCases()
{
    // clang-format off
    static const std::vector<ListCase> cases = {
        {"closes after part of the header", {request(), raw(hexBytes("11 00")), closeConnection()},
         {}, -1, After::Failed, {}},
        {"closes mid-frame", {request(), raw(prefix(framed(usb1AndCd), 9)), closeConnection()},
         {}, -1, After::Failed, {}},
        {"closes right after the request", {request(), closeConnection()},
         {}, -1, After::Failed, {}},
        {"garbage in a frame", {request(), frame(Bytes{'g', 'a', 'r', 'b', 'a', 'g', 'e', '!', '!', '!', '!'})},
         {}, -1, After::Usable, {"after"}},
        {"garbage outside the framing", {request(), raw(Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'})},
         {}, -1, After::Failed, {}},
        {"empty frames before the answer", {request(), frame({}), frame({}), frame(usb1AndCd)},
         {"usb1", "cd"}, 0, After::Usable, {"after"}},
        {"message length field of 0", {request(), frame(listAnswer("length field of 0"))},
         {}, -1, After::Usable, {"after"}},
        {"frame length above the limit", {request(), raw(hexBytes("01 00 10 00 01 00 00 00"))},
         {}, -1, After::Failed, {}},
        {"frame length of 4 GiB - 1", {request(), raw(hexBytes("FF FF FF FF 01"))},
         {}, -1, After::Failed, {}},
        {"answer far larger than the buffer", {request(), frame(listAnswerOfSize(100000))},
         {}, -1, After::Usable, {"after"}},
        {"answer at the frame limit", {request(), frame(listAnswerOfSize(1048576))},
         {}, -1, After::Usable, {"after"}},
        {"buffer-sized answer inside a longer frame", {request(), frame(listAnswerThenMore(50000))},
         {"usb1"}, 0, After::Usable, {"after"}},
        {"count promising more names than sent", {request(), frame(listAnswer("fewer names than the count"))},
         {}, -1, After::Usable, {"after"}},
        {"last name without its NUL", {request(), frame(listAnswer("second name without NUL"))},
         {}, -1, After::Usable, {"after"}},
        {"answer in one-byte pieces with pauses", {request(), bytewise(framed(usb1AndCd), 20)},
         {"usb1", "cd"}, 0, After::Usable, {"after"}},
        // An unmount answer nobody asked for: discarded before the request
        // when it is there by then, else dropped as stale during the wait.
        {"answer to a request never made", {frame(unmountOk), request(), frame(usb1AndCd)},
         {"usb1", "cd"}, 0, After::Usable, {"after"}},
        // Both in one write, so that the second waits in the channel when the
        // next request is made, which discards it.
        {"the same answer twice", {request(), raw(concat({framed(usb1AndCd), framed(usb1AndCd)}))},
         {"usb1", "cd"}, 0, After::Usable, {"after"}},
    };
    // clang-format on
    return cases;
}

struct UnmountCase {
    const char* name;
    Script script;
    int result;
    QStringList boxes;  // "title|text" of each box, in order
    bool someWaiting;   // at least one waiting text before the answer
    bool cleared;       // the status bar was cleared at the end
    After after;
    int nextResult;         // of a second unmount request
    QStringList nextBoxes;  // the boxes it adds
};

const std::vector<UnmountCase>& unmountCases()
{
    // clang-format off
    static const std::vector<UnmountCase> cases = {
        // The waiting text stays when the read fails: only an answer clears it.
        {"closes mid-frame after a time-out", {request(), pause(1300), raw(hexBytes("09 00 00 00 05 00")), closeConnection()},
         -1, {}, true, false, After::Failed, -1, {sendFailed}},
        {"garbage in a frame", {request(), frame(Bytes{'n', 'o', 'p', 'e', '!', '!', '!', '!', '!'})},
         -1, {}, false, true, After::Usable, 0, {}},
        {"frame length above the limit", {request(), raw(hexBytes("00 00 20 00"))},
         -1, {}, false, false, After::Failed, -1, {sendFailed}},
        {"message length field of 0", {request(), frame(unmountAnswer("length field of 0"))},
         -1, {}, false, true, After::Usable, 0, {}},
        {"answer far larger than the buffer", {request(), frame(unmountAnswerOfSize(5000))},
         -1, {}, false, true, After::Usable, 0, {}},
        {"empty frames are not answers", {request(), frame({}), pause(1300), frame({}), frame(unmountOk)},
         0, {}, true, true, After::Usable, 0, {}},
        {"answer in one-byte pieces across time-outs", {request(), bytewise(framed(unmountBusy), 150)},
         -1, {busyBox}, true, true, After::Usable, 0, {}},
        // The unsolicited list answer goes, discarded or dropped as stale;
        // the client's real answer (busy) is this request's.
        {"answer to a request never made", {frame(usb1AndCd), request(), frame(unmountBusy)},
         -1, {busyBox}, false, true, After::Usable, 0, {}},
    };
    // clang-format on
    return cases;
}

// Every status-bar message in order, the clearing ones as empty texts.
class StatusLog : public QObject {
public:
    explicit StatusLog(QStatusBar* bar)
    {
        connect(bar, &QStatusBar::messageChanged, this,
                [this](const QString& text) { messages << text; });
    }
    QStringList messages;
};

}  // namespace

class ChannelFaultsTest : public QObject {
    Q_OBJECT

private slots:
    void listFaults_data();
    void listFaults();
    void unmountFaults_data();
    void unmountFaults();
    void lateAnswerIsDiscardedByTheNextRequest();
};

void ChannelFaultsTest::listFaults_data()
{
    QTest::addColumn<int>("row");
    for (std::size_t i = 0; i < listCases().size(); ++i)
        QTest::newRow(listCases()[i].name) << int(i);
}

void ChannelFaultsTest::listFaults()
{
    QFETCH(int, row);
    const ListCase& c = listCases()[std::size_t(row)];
    Script script = c.script;
    if (c.after == After::Usable)
        script.insert(script.end(), {request(), frame(afterList)});

    MisbehavingClient client;
    BoxCatcher catcher;
    void* channel = client.open(script);

    QListWidgetItem old("old");
    QList<QListWidgetItem*> items{&old};
    QCOMPARE(Utils::getMountList(channel, &items), c.result);
    QCOMPARE(textsOf(items), QStringList{"old"} + c.items);
    QCOMPARE(catcher.titlesAndTexts(), QStringList());

    QList<QListWidgetItem*> next;
    const int nextResult = Utils::getMountList(channel, &next);
    client.finish(channel);
    if (c.after == After::Usable) {
        QCOMPARE(nextResult, 0);
        QCOMPARE(textsOf(next), c.nextItems);
        QCOMPARE(catcher.titlesAndTexts(), QStringList());
    } else {
        QCOMPARE(nextResult, -1);
        QVERIFY(next.isEmpty());
        QCOMPARE(catcher.titlesAndTexts(), QStringList{"Get device list|" + writeFailed});
    }
    for (const Bytes& seen : client.requests())
        QVERIFY(seen == listRequest);
    qDeleteAll(items.mid(1));
    qDeleteAll(next);
}

void ChannelFaultsTest::unmountFaults_data()
{
    QTest::addColumn<int>("row");
    for (std::size_t i = 0; i < unmountCases().size(); ++i)
        QTest::newRow(unmountCases()[i].name) << int(i);
}

void ChannelFaultsTest::unmountFaults()
{
    QFETCH(int, row);
    const UnmountCase& c = unmountCases()[std::size_t(row)];
    Script script = c.script;
    if (c.after == After::Usable)
        script.insert(script.end(), {request(), frame(unmountOk)});

    MisbehavingClient client;
    BoxCatcher catcher;
    QStatusBar bar;
    // Clearing a bar that shows nothing changes nothing that can be seen.
    bar.showMessage("before");
    StatusLog log(&bar);
    void* channel = client.open(script);

    QCOMPARE(Utils::unmountDevice(channel, "usb1", &bar), c.result);
    QCOMPARE(catcher.titlesAndTexts(), c.boxes);

    // Waiting texts count up from 1, one per timed-out read.
    QStringList messages = log.messages;
    if (c.cleared) {
        QVERIFY(!messages.isEmpty());
        QCOMPARE(messages.takeLast(), QString());
    }
    for (int i = 0; i < messages.size(); ++i)
        QCOMPARE(messages[i], waiting.arg(i + 1));
    QCOMPARE(!messages.isEmpty(), c.someWaiting);
    if (!c.cleared)
        QCOMPARE(bar.currentMessage(), c.someWaiting ? messages.last() : QString("before"));

    const int nextResult = Utils::unmountDevice(channel, "usb1", &bar);
    client.finish(channel);
    QCOMPARE(nextResult, c.nextResult);
    QCOMPARE(catcher.titlesAndTexts(), c.boxes + c.nextBoxes);
    for (const BoxCatcher::Seen& box : catcher.seen) {
        QVERIFY(!box.parent);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }
    const Bytes& usb1Request = requestMessage("unmount usb1");
    for (const Bytes& seen : client.requests())
        QVERIFY(seen == usb1Request);
}

// A list answer that comes after the 5000 ms wait arrives while the unmount
// request that follows waits; it is dropped there as stale, and every later
// request reads its own answer.
void ChannelFaultsTest::lateAnswerIsDiscardedByTheNextRequest()
{
    MisbehavingClient client;
    BoxCatcher catcher;
    QStatusBar bar;
    bar.showMessage("before");
    StatusLog log(&bar);
    void* channel =
        client.open({request(), pause(5600), frame(usb1AndCd), request(), frame(unmountOk),
                     request(), frame(afterList), request(), frame(afterList)});

    QList<QListWidgetItem*> items;
    QCOMPARE(Utils::getMountList(channel, &items), -1);
    QVERIFY(items.isEmpty());

    QCOMPARE(Utils::unmountDevice(channel, "usb1", &bar), 0);
    // Only the real answer cleared the bar (after a waiting text or two,
    // should the client be slow).
    QVERIFY(!log.messages.isEmpty());
    QCOMPARE(log.messages.last(), QString());
    for (int i = 0; i + 1 < log.messages.size(); ++i)
        QCOMPARE(log.messages[i], waiting.arg(i + 1));

    QCOMPARE(Utils::getMountList(channel, &items), 0);
    QCOMPARE(textsOf(items), QStringList{"after"});
    QCOMPARE(Utils::getMountList(channel, &items), 0);
    QCOMPARE(textsOf(items), QStringList({"after", "after"}));
    client.finish(channel);

    QCOMPARE(catcher.titlesAndTexts(), QStringList());
    QCOMPARE(int(client.requests().size()), 4);
    qDeleteAll(items);
}

QTEST_MAIN(ChannelFaultsTest)
#include "channel_faults_test.moc"
