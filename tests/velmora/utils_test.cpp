// The two client operations over the real channel library, against a
// scripted client; the channel is opened here, without a window.
#include "velmoratest.h"

#include <zarnexapi.h>

#include <QElapsedTimer>
#include <QListWidgetItem>
#include <QSignalSpy>
#include <QStatusBar>
#include <QtTest>

#include "utils.h"

#include <memory>

using namespace DeviceMessages;

// Qt Test keeps the values of a data column in a QVariant, which needs the element type declared
// as a metatype. Without this line addColumn<Bytes> and QFETCH(Bytes, ...) would not compile.
Q_DECLARE_METATYPE(std::vector<uint8_t>)

class UtilsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { initVelmoraResources(); }
    // Qt Test calls init() and cleanup() around each test function and, for a function with a
    // _data table, around each row. Every row therefore starts on a fresh connection, with no
    // frame left over from the row before.
    void init();
    void cleanup();

    void listRequestAndAnswer();
    void listAppendsAfterWhatTheListHeld();
    void listWithoutDevices();
    void listBrokenAnswersAppendNothing_data();
    void listBrokenAnswersAppendNothing();
    void listDropsStaleUnmountAnswers_data();
    void listDropsStaleUnmountAnswers();
    void listStaleAnswersDoNotExtendTheWait();
    void listDiscardsWhatWaitedBeforeTheRequest_data();
    void listDiscardsWhatWaitedBeforeTheRequest();
    void discardingStopsAtAFailedRead();
    void listTimesOutAfterFiveSeconds();
    void listWriteFailureShowsOneBox();
    void listReadFailure();

    void unmountStatuses_data();
    void unmountStatuses();
    void unmountBrokenAnswers_data();
    void unmountBrokenAnswers();
    void unmountDropsStaleListAnswers_data();
    void unmountDropsStaleListAnswers();
    void unmountStaleAnswersNeitherClearNorCount();
    void unmountDiscardsWhatWaitedBeforeTheRequest_data();
    void unmountDiscardsWhatWaitedBeforeTheRequest();
    void unmountCountsTimedOutReads();
    void unmountAnsweredAtOnce();
    void unmountReadFailureKeepsTheWaitingText();
    void unmountWriteFailureShowsOneBox();
    void latin1NameGoesBackByteForByte();
    void tooLongNameIsNotSent();
    void longestNameIsSent();
    void lateListAnswerIsDiscardedBeforeTheNextUnmount();
    void withoutAChannelNothingHappens();

private:
    // The scripted client at the far end. A script given to run() works alongside the test, so
    // whatever it fills in, such as `requests`, is read after join() or after the call it answers
    // has returned.
    std::unique_ptr<ChannelPeer> peer;
    // Handle from WTSVirtualChannelOpenEx, owned by the fixture. The operations under test borrow
    // it and do not close it; cleanup() does.
    void* channel = nullptr;
    std::unique_ptr<BoxCatcher> boxes;
    std::unique_ptr<QStatusBar> bar;
};

using Frames = std::vector<Bytes>;
// A second declaration, because a vector of frames is a type of its own. It stands before the
// first _data function that has a Frames column.
Q_DECLARE_METATYPE(Frames)

namespace {

const Bytes& usb1Request = requestMessage("unmount usb1");

// Gives the text of each messageChanged signal in order. An empty entry means the bar was cleared,
// so a list ending in "" describes a wait that ended with the text removed.
QStringList messagesOf(const QSignalSpy& spy)
{
    QStringList texts;
    for (const QList<QVariant>& message : spy)
        texts << message[0].toString();
    return texts;
}

// Frames that wait in the channel before a request is written, for the
// tables of both operations.
void addWaitingFrameRows()
{
    QTest::addColumn<Frames>("waiting");
    QTest::newRow("a list answer") << Frames{makeListAnswer({"ghost"})};
    QTest::newRow("an unmount answer, ok") << Frames{makeUnmountAnswer(UNMOUNT_OK)};
    QTest::newRow("a broken frame") << Frames{hexBytes("01 02 03")};
    Frames many;
    // Even indexes give list answers and odd ones OK answers, fifty of each, and the last (i = 99)
    // is an OK. An operation that discarded just one frame, or just one kind, would still find a
    // false answer here.
    for (int i = 0; i < 100; ++i)
        many.push_back(i % 2 ? makeUnmountAnswer(UNMOUNT_OK) : makeListAnswer({"ghost"}));
    QTest::newRow("a hundred answers of both kinds") << many;
}

// Sends `frames` to the channel before the test makes its request, and waits
// until they are there.
void sendBeforeTheRequest(ChannelPeer& peer, const Frames& frames)
{
    // The frames are copied into the script. The join() below is what makes the order certain:
    // without it the frames could arrive after the request was written and would be taken for
    // answers to it.
    peer.run([frames](ChannelPeer& p) {
        for (const std::vector<uint8_t>& frame : frames)
            p.send(frame);
    });
    peer.join();
}

}  // namespace

void UtilsTest::init()
{
    // The list of boxes outlives a single test, so it is emptied here; the tests compare its
    // absolute size.
    raisedBoxes().clear();
    peer.reset(new ChannelPeer);
    // The peer has to be expecting the connection before the open call is made, and accept()
    // completes it afterwards. Swapping these steps would leave the open with nobody to connect
    // to.
    peer->expectConnection();
    channel = WTSVirtualChannelOpenEx(WTS_CURRENT_SESSION, "velmora", 0);
    QVERIFY(channel);
    QVERIFY(peer->accept());
    boxes.reset(new BoxCatcher);
    bar.reset(new QStatusBar);
    // Gives the bar a known text, so a test can tell "left alone" from "cleared". It is shown
    // before any test creates its QSignalSpy, so this message does not appear in the counts.
    bar->showMessage("Connected to client", 30000);
}

void UtilsTest::cleanup()
{
    // The script may still be sending when the test function returns, as in
    // listStaleAnswersDoNotExtendTheWait. It has to end before the channel is closed and the peer
    // destroyed beneath it.
    peer->join();
    if (channel)
        WTSVirtualChannelClose(channel);
    channel = nullptr;
    peer.reset();
    boxes.reset();
    bar.reset();
}

void UtilsTest::listRequestAndAnswer()
{
    // The script waits for the request before it answers. An answer sent earlier could be thrown
    // away with whatever waits in the channel before a request.
    peer->run([](ChannelPeer& p) {
        p.request();
        p.send(listAnswer("usb1 and cd"));
    });
    QList<QListWidgetItem*> items;
    QCOMPARE(Utils::getMountList(channel, &items), 0);
    // `requests` is filled by the script, so it is compared once the script has ended.
    peer->join();
    QCOMPARE(peer->requests, Frames{requestMessage("list request")});
    QCOMPARE(textsOf(items), QStringList({"usb1", "cd"}));
    // The new items belong to no list widget. Ownership passes to the caller, which is why this
    // test deletes them itself.
    for (QListWidgetItem* item : items) {
        QCOMPARE(item->type(), int(QListWidgetItem::Type));
        QVERIFY(!item->listWidget());
    }
    QVERIFY(raisedBoxes().isEmpty());
    qDeleteAll(items);
}

void UtilsTest::listAppendsAfterWhatTheListHeld()
{
    peer->run([](ChannelPeer& p) {
        p.request();
        p.send(makeListAnswer({"usb1", "cd"}));
    });
    // This item lives on the stack and stands first in the list, so the test deletes entries 1 and
    // 2 by hand; qDeleteAll would also try to delete `kept`.
    QListWidgetItem kept("kept");
    QList<QListWidgetItem*> items{&kept};
    QCOMPARE(Utils::getMountList(channel, &items), 0);
    QCOMPARE(textsOf(items), QStringList({"kept", "usb1", "cd"}));
    QCOMPARE(items[0], &kept);
    delete items[1];
    delete items[2];
}

void UtilsTest::listWithoutDevices()
{
    peer->run([](ChannelPeer& p) {
        p.request();
        p.send(listAnswer("empty list"));
    });
    QList<QListWidgetItem*> items;
    // An empty list is a success: 0 with nothing appended. A caller can tell it from a failure,
    // which gives -1 and leaves the list just as empty.
    QCOMPARE(Utils::getMountList(channel, &items), 0);
    QVERIFY(items.isEmpty());
    QVERIFY(raisedBoxes().isEmpty());
}

void UtilsTest::listBrokenAnswersAppendNothing_data()
{
    QTest::addColumn<Bytes>("answer");
    // Every list answer the layouts refuse, but two: nothing cannot be sent
    // (an empty frame is skipped), and a frame that passes as an unmount
    // answer is dropped as stale (listDropsStaleUnmountAnswers). The unmount
    // answer's command alone ("command 2, 8 bytes" and the like) does not
    // make a frame stale: it is broken.
    for (const ListAnswerCase& c : listAnswerCases())
        if (c.outcome != Answer::Accepted && c.outcome != Answer::Empty
            && std::string(c.what) != "command 2")
            QTest::newRow(c.what) << c.bytes;
    // The library cuts a message at the buffer's size; the length then lies.
    QTest::newRow("more than 8192 bytes") << makeListAnswer({std::string(9000, 'a')});
}

void UtilsTest::listBrokenAnswersAppendNothing()
{
    QFETCH(Bytes, answer);
    // Both frames go out at once. If the operation skipped the broken one and read on, it would
    // find the sound answer and return 0 with "usb1" appended, so the -1 below proves that it
    // stopped at the first.
    peer->run([answer](ChannelPeer& p) {
        p.request();
        p.send(answer);
        // Not read: the broken answer is this request's answer.
        p.send(makeListAnswer({"usb1"}));
    });
    QListWidgetItem kept("kept");
    QList<QListWidgetItem*> items{&kept};
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(Utils::getMountList(channel, &items), -1);
    // The bound lies below the five seconds the operation waits for an answer, so a call that ran
    // to its deadline fails here even though it also returns -1.
    QVERIFY2(clock.elapsed() < 4000, "waited as for a dropped frame");
    // Nothing may be appended before the whole answer has been checked; a partly read answer would
    // leave extra items behind `kept`.
    QCOMPARE(items.size(), 1);
    QVERIFY(raisedBoxes().isEmpty());
}

void UtilsTest::listDropsStaleUnmountAnswers_data()
{
    QTest::addColumn<Frames>("stale");
    // Every unmount answer that passes its header checks, whatever its
    // status: it can only be the late answer to an unmount request.
    for (const UnmountAnswerCase& c : unmountAnswerCases())
        if (c.outcome == Answer::Accepted || c.outcome == Answer::BadStatus)
            QTest::newRow(c.what) << Frames{c.bytes};
    // Several stale answers in a row, with different statuses, check that dropping is repeated
    // until the list answer comes and not done once.
    QTest::newRow("three of them")
        << Frames{unmountAnswer("ok"), unmountAnswer("busy"), unmountAnswer("ok")};
}

void UtilsTest::listDropsStaleUnmountAnswers()
{
    QFETCH(Frames, stale);
    peer->run([stale](ChannelPeer& p) {
        p.request();
        for (const Bytes& frame : stale)
            p.send(frame);
        p.send(makeListAnswer({"usb1", "cd"}));
    });
    QList<QListWidgetItem*> items;
    // One call passes over every stale frame and still returns the real list. The empty box list
    // below shows that a stale "busy" is not reported to the user either.
    QCOMPARE(Utils::getMountList(channel, &items), 0);
    QCOMPARE(textsOf(items), QStringList({"usb1", "cd"}));
    QVERIFY(raisedBoxes().isEmpty());
    qDeleteAll(items);
}

void UtilsTest::listStaleAnswersDoNotExtendTheWait()
{
    // 25 frames at 300 ms make a stream of about 7.5 s. The call should return near 5 s, so the
    // script is still sending then; cleanup() joins it before closing the channel.
    peer->run([](ChannelPeer& p) {
        p.request();
        // Stale answers well past the list's 5 s, never its own answer.
        for (int i = 0; i < 25; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (!p.send(makeUnmountAnswer(UNMOUNT_OK)))
                return;
        }
    });
    QList<QListWidgetItem*> items;
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(Utils::getMountList(channel, &items), -1);
    const qint64 waited = clock.elapsed();
    // With one deadline for the whole call the wait is about 5 s. If each stale frame restarted
    // it, the call would last through the 7.5 s stream and beyond, past the upper bound of 7 s.
    // The lower bound allows 100 ms of timer inaccuracy.
    QVERIFY2(waited >= 4900 && waited < 7000, QByteArray::number(waited));
    QVERIFY(items.isEmpty());
    QVERIFY(raisedBoxes().isEmpty());
}

void UtilsTest::listDiscardsWhatWaitedBeforeTheRequest_data()
{
    addWaitingFrameRows();
}

void UtilsTest::listDiscardsWhatWaitedBeforeTheRequest()
{
    QFETCH(Frames, waiting);
    // In the rows with a list answer, "ghost" is a well-formed device name, so only discarding
    // before the request keeps it out of the result. The broken frame must vanish too, although
    // the same bytes after the request would end the call with -1.
    sendBeforeTheRequest(*peer, waiting);
    peer->run([](ChannelPeer& p) {
        p.request();
        p.send(makeListAnswer({"usb1", "cd"}));
    });
    QList<QListWidgetItem*> items;
    QCOMPARE(Utils::getMountList(channel, &items), 0);
    QCOMPARE(textsOf(items), QStringList({"usb1", "cd"}));
    QVERIFY(raisedBoxes().isEmpty());
    qDeleteAll(items);
}

void UtilsTest::discardingStopsAtAFailedRead()
{
    // One frame waits and then the connection ends, so discarding first gets a frame and next a
    // failed read. The loop has to stop at that failure; treating it as "try again" would never
    // finish.
    sendBeforeTheRequest(*peer, {makeListAnswer({"ghost"})});
    peer->hangUp();
    QList<QListWidgetItem*> items;
    QCOMPARE(Utils::getMountList(channel, &items), -1);
    QVERIFY(items.isEmpty());
    // The failed read while discarding is not reported by itself. The one box comes from the
    // request that can then not be sent, so the user sees the same text as in
    // listWriteFailureShowsOneBox.
    QCOMPARE(raisedBoxes().size(), 1);
    QCOMPARE(raisedBoxes()[0].title, QString("Get device list"));
    QCOMPARE(raisedBoxes()[0].text, QString("\nError sending command to client"));
}

void UtilsTest::listTimesOutAfterFiveSeconds()
{
    // The script takes the request and ends without answering or hanging up. The connection stays
    // open, so only the time-out can end the call.
    peer->run([](ChannelPeer& p) { p.request(); });
    QList<QListWidgetItem*> items;
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(Utils::getMountList(channel, &items), -1);
    const qint64 waited = clock.elapsed();
    QVERIFY2(waited >= 4900 && waited < 8000, QByteArray::number(waited));
    QVERIFY(items.isEmpty());
    // A time-out is reported by the return value alone; a box is raised when the request cannot be
    // sent.
    QVERIFY(raisedBoxes().isEmpty());
}

void UtilsTest::listWriteFailureShowsOneBox()
{
    // Hanging up before the call makes the write of the request fail, the one list failure in
    // these tests that raises a box.
    peer->hangUp();
    QList<QListWidgetItem*> items;
    QCOMPARE(Utils::getMountList(channel, &items), -1);
    QVERIFY(items.isEmpty());
    QCOMPARE(raisedBoxes().size(), 1);
    QCOMPARE(raisedBoxes()[0].parent, nullptr);
    QCOMPARE(raisedBoxes()[0].title, QString("Get device list"));
    QCOMPARE(raisedBoxes()[0].text, QString("\nError sending command to client"));
    QCOMPARE(raisedBoxes()[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(raisedBoxes()[0].defaultButton, QMessageBox::NoButton);
    // `seen` is a second record of the same box, and the one that carries the icon. Both sizes are
    // checked, so one failure must give exactly one box.
    QCOMPARE(boxes->seen.size(), 1);
    QCOMPARE(boxes->seen[0].parent, nullptr);
    QCOMPARE(boxes->seen[0].icon, QMessageBox::Information);
}

void UtilsTest::listReadFailure()
{
    peer->run([](ChannelPeer& p) {
        p.request();
        // The client goes away after it took the request, so the write has succeeded and the read
        // fails. The call must return -1 at once, without a box and without waiting out the five
        // seconds.
        p.hangUp();
    });
    QList<QListWidgetItem*> items;
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(Utils::getMountList(channel, &items), -1);
    QVERIFY(clock.elapsed() < 4000);
    QVERIFY(raisedBoxes().isEmpty());
}

void UtilsTest::unmountStatuses_data()
{
    // One row per status byte, with the expected return value and box text. Only 0 gives success.
    // The texts are compared exactly, including the line break that starts those of statuses 1 to
    // 4 and is absent from that of 5.
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("text");  // empty: no box
    QTest::newRow("0 ok") << 0 << 0 << QString();
    QTest::newRow("1 busy") << 1 << -1 << QString("\nCannot unmount device because it is in use");
    QTest::newRow("2 not mounted")
        << 2 << -1 << QString("\nCannot unmount device because it is not mounted");
    QTest::newRow("3 not permitted")
        << 3 << -1 << QString("\nOperation not permitted. The device may be in use");
    QTest::newRow("4 no access") << 4 << -1
                                 << QString("\nYou don't have permission to unmount this device");
    QTest::newRow("5 unknown") << 5 << -1
                               << QString("Cannot unmount device, an unknown error has occurred. "
                                          "The drive may be in use or you do not have permission "
                                          "to unmount it");
    // Bytes outside the defined statuses fail without a box, unlike 5, which has a text of its
    // own. 255 is the largest value the one-byte status can hold.
    QTest::newRow("6 undefined") << 6 << -1 << QString();
    QTest::newRow("255 undefined") << 255 << -1 << QString();
}

void UtilsTest::unmountStatuses()
{
    QFETCH(int, status);
    QFETCH(int, result);
    QFETCH(QString, text);
    peer->run([status](ChannelPeer& p) {
        p.request();
        // The answer is spelled out in bytes so that undefined statuses can be sent as well: eight
        // fixed bytes, then the status as the ninth and last.
        p.send(concat({hexBytes("05 00 00 00 02 00 00 00"), Bytes{uint8_t(status)}}));
    });
    QSignalSpy messages(bar.get(), &QStatusBar::messageChanged);
    QCOMPARE(Utils::unmountDevice(channel, "usb1", bar.get()), result);
    peer->join();
    QCOMPARE(peer->requests, Frames{usb1Request});
    // One signal with an empty text: the answer clears the bar once, whatever its status. It comes
    // within the first second, so no waiting text precedes it.
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages[0][0].toString(), QString());
    if (text.isEmpty()) {
        QVERIFY(raisedBoxes().isEmpty());
        return;
    }
    QCOMPARE(raisedBoxes().size(), 1);
    QCOMPARE(raisedBoxes()[0].parent, nullptr);
    QCOMPARE(raisedBoxes()[0].title, QString("Unmount error"));
    QCOMPARE(raisedBoxes()[0].text, text);
    QCOMPARE(raisedBoxes()[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(raisedBoxes()[0].defaultButton, QMessageBox::NoButton);
    QCOMPARE(boxes->seen.size(), 1);
    QCOMPARE(boxes->seen[0].text, text);
}

void UtilsTest::unmountBrokenAnswers_data()
{
    QTest::addColumn<Bytes>("answer");
    // Every unmount answer the layouts refuse, but nothing (which cannot be
    // sent) and those that pass as a list answer, which are dropped as stale
    // (unmountDropsStaleListAnswers). The list answer's command alone
    // ("command 1, 8 bytes" and the like) does not make a frame stale: it is
    // broken.
    const std::vector<std::string> stale = {"command 1", "command wins over status",
                                            "list answer with names"};
    for (const UnmountAnswerCase& c : unmountAnswerCases())
        if (c.outcome != Answer::Accepted && c.outcome != Answer::Empty
            && std::find(stale.begin(), stale.end(), c.what) == stale.end())
            QTest::newRow(c.what) << c.bytes;
    // 9 bytes and 1020 more make 1029, five over the 1024 the unmount reads, so the frame arrives
    // cut.
    QTest::newRow("over 1024 bytes, cut by the library")
        << concat({hexBytes("FD 03 00 00 02 00 00 00 00"), Bytes(1020, 0)});
}

void UtilsTest::unmountBrokenAnswers()
{
    QFETCH(Bytes, answer);
    // The return value cannot tell the two frames apart, since "busy" gives -1 too. The difference
    // is the box: had the broken frame been skipped, the second answer would have raised one.
    peer->run([answer](ChannelPeer& p) {
        p.request();
        p.send(answer);
        // Not read: the broken answer is this request's answer.
        p.send(makeUnmountAnswer(UNMOUNT_BUSY));
    });
    QSignalSpy messages(bar.get(), &QStatusBar::messageChanged);
    QCOMPARE(Utils::unmountDevice(channel, "usb1", bar.get()), -1);
    QVERIFY(raisedBoxes().isEmpty());
    // A broken answer still ends the wait, so the bar is cleared once, just as for a sound one.
    QCOMPARE(messages.size(), 1);
    QCOMPARE(bar->currentMessage(), QString());
}

void UtilsTest::unmountDropsStaleListAnswers_data()
{
    QTest::addColumn<Frames>("stale");
    // Every list answer that passes its header checks, its names whole or
    // not, as long as it fits the unmount's 1024 bytes: the library cuts a
    // longer one, whose length then lies (unmountBrokenAnswers).
    for (const ListAnswerCase& c : listAnswerCases())
        if ((c.outcome == Answer::Accepted || c.outcome == Answer::BadNames)
            && c.bytes.size() <= UNMOUNT_MESSAGE_MAX)
            QTest::newRow(c.what) << Frames{c.bytes};
    QTest::newRow("list answer") << Frames{makeListAnswer({"usb1"})};
    // The second of the two has no names at all; an empty list answer has to be dropped as well.
    QTest::newRow("two of them") << Frames{makeListAnswer({"a"}), makeListAnswer({})};
}

// Only the client's real answer, busy, counts; the stale frames before it
// change nothing in the status bar.
void UtilsTest::unmountDropsStaleListAnswers()
{
    QFETCH(Frames, stale);
    // The real answer is "busy" and not OK because its box shows which frame was acted on. A -1
    // alone could also come from a stale frame taken for a broken answer.
    peer->run([stale](ChannelPeer& p) {
        p.request();
        for (const Bytes& frame : stale)
            p.send(frame);
        p.send(makeUnmountAnswer(UNMOUNT_BUSY));
    });
    QSignalSpy messages(bar.get(), &QStatusBar::messageChanged);
    QCOMPARE(Utils::unmountDevice(channel, "usb1", bar.get()), -1);
    QCOMPARE(messagesOf(messages), QStringList{QString()});
    QCOMPARE(raisedBoxes().size(), 1);
    QCOMPARE(raisedBoxes()[0].title, QString("Unmount error"));
    QCOMPARE(raisedBoxes()[0].text, QString("\nCannot unmount device because it is in use"));
}

// A dropped frame neither clears the waiting text nor counts as a second:
// stale answers every 300 ms leave the count going up once a second.
void UtilsTest::unmountStaleAnswersNeitherClearNorCount()
{
    peer->run([](ChannelPeer& p) {
        p.request();
        // The send times are counted from one start, so small delays do not add up. Stale frames
        // leave at 300, 600, up to 3300 ms and the real answer at 3500 ms, halfway between the
        // third and the fourth second.
        const auto start = std::chrono::steady_clock::now();
        for (int i = 1; i <= 11; ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(300 * i));
            p.send(makeListAnswer({"usb1"}));
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(3500));
        p.send(makeUnmountAnswer(UNMOUNT_OK));
    });
    QSignalSpy messages(bar.get(), &QStatusBar::messageChanged);
    QCOMPARE(Utils::unmountDevice(channel, "usb1", bar.get()), 0);
    // Three texts and one clearing. If each dropped frame counted as a second there would be far
    // more texts; if each restarted the one-second wait, frames 300 ms apart would keep the first
    // text from appearing until they stopped.
    QCOMPARE(messagesOf(messages),
             QStringList({"Waiting for client to unmount device: 1 seconds",
                          "Waiting for client to unmount device: 2 seconds",
                          "Waiting for client to unmount device: 3 seconds", ""}));
    QVERIFY(raisedBoxes().isEmpty());
}

void UtilsTest::unmountDiscardsWhatWaitedBeforeTheRequest_data()
{
    addWaitingFrameRows();
}

// An OK waiting from before must not pass for the client's real answer.
void UtilsTest::unmountDiscardsWhatWaitedBeforeTheRequest()
{
    QFETCH(Frames, waiting);
    sendBeforeTheRequest(*peer, waiting);
    peer->run([](ChannelPeer& p) {
        p.request();
        p.send(makeUnmountAnswer(UNMOUNT_BUSY));
    });
    QSignalSpy messages(bar.get(), &QStatusBar::messageChanged);
    // With the waiting OK taken as the answer this would be 0 and no box would follow. The single
    // empty message below shows that discarded frames do not touch the bar either.
    QCOMPARE(Utils::unmountDevice(channel, "usb1", bar.get()), -1);
    QCOMPARE(messagesOf(messages), QStringList{QString()});
    QCOMPARE(raisedBoxes().size(), 1);
    QCOMPARE(raisedBoxes()[0].text, QString("\nCannot unmount device because it is in use"));
    QCOMPARE(peer->requests, Frames{usb1Request});
}

void UtilsTest::unmountCountsTimedOutReads()
{
    peer->run([](ChannelPeer& p) {
        p.request();
        // Answer inside the fourth one-second read.
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        p.send(makeUnmountAnswer(UNMOUNT_OK));
    });
    QSignalSpy messages(bar.get(), &QStatusBar::messageChanged);
    QCOMPARE(Utils::unmountDevice(channel, "usb1", bar.get()), 0);
    QStringList seen;
    for (const QList<QVariant>& message : messages)
        seen << message[0].toString();
    // Each one-second read that times out adds one text, at about 1, 2 and 3 s. The answer at 3.5
    // s ends the fourth read before it can add another, and the final "" is the bar being cleared.
    QCOMPARE(seen, QStringList({"Waiting for client to unmount device: 1 seconds",
                                "Waiting for client to unmount device: 2 seconds",
                                "Waiting for client to unmount device: 3 seconds", ""}));
    QVERIFY(raisedBoxes().isEmpty());
}

void UtilsTest::unmountAnsweredAtOnce()
{
    peer->run([](ChannelPeer& p) {
        p.request();
        p.send(makeUnmountAnswer(UNMOUNT_OK));
    });
    QSignalSpy messages(bar.get(), &QStatusBar::messageChanged);
    QCOMPARE(Utils::unmountDevice(channel, "usb1", bar.get()), 0);
    // The clearing is the only change, so the waiting text is not shown up front but after a first
    // full second without an answer.
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages[0][0].toString(), QString());
    QCOMPARE(bar->currentMessage(), QString());
}

void UtilsTest::unmountReadFailureKeepsTheWaitingText()
{
    peer->run([](ChannelPeer& p) {
        p.request();
        // 1.5 s lies after the first timed-out read and inside the second, so one waiting text is
        // on show when the connection ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        p.hangUp();
    });
    QCOMPARE(Utils::unmountDevice(channel, "usb1", bar.get()), -1);
    // An answer clears the bar, a failed read does not: the last waiting text stays for the caller
    // to replace.
    QCOMPARE(bar->currentMessage(), QString("Waiting for client to unmount device: 1 seconds"));
    QVERIFY(raisedBoxes().isEmpty());
}

void UtilsTest::unmountWriteFailureShowsOneBox()
{
    peer->hangUp();
    QSignalSpy messages(bar.get(), &QStatusBar::messageChanged);
    QCOMPARE(Utils::unmountDevice(channel, "usb1", bar.get()), -1);
    QCOMPARE(raisedBoxes().size(), 1);
    QCOMPARE(raisedBoxes()[0].parent, nullptr);
    // The title differs by cause: "Unmount device" when the request could not be sent, "Unmount
    // error" when the client answered with a failure.
    QCOMPARE(raisedBoxes()[0].title, QString("Unmount device"));
    QCOMPARE(raisedBoxes()[0].text, QString("\nError sending command to client"));
    QCOMPARE(raisedBoxes()[0].defaultButton, QMessageBox::NoButton);
    // The waiting phase was not reached, so the bar was neither written nor cleared.
    QCOMPARE(messages.size(), 0);
}

void UtilsTest::latin1NameGoesBackByteForByte()
{
    std::string name;
    // The 128 values 0x80 to 0xFF, those where Latin-1 and UTF-8 differ. Decoded as UTF-8 they
    // would not survive the trip into a QString and back.
    for (int byte = 0x80; byte <= 0xFF; ++byte)
        name.push_back(char(byte));
    // One script serves both operations in turn, since the name shown by the list has to be the
    // one sent back by the unmount.
    peer->run([name](ChannelPeer& p) {
        p.request();
        p.send(makeListAnswer({name}));
        p.request();
        p.send(makeUnmountAnswer(UNMOUNT_OK));
    });
    QList<QListWidgetItem*> items;
    QCOMPARE(Utils::getMountList(channel, &items), 0);
    QCOMPARE(items.size(), 1);
    const QString text = items[0]->text();
    // One character for each byte, with the same value: byte 0x80 becomes U+0080 and byte 0xFF
    // becomes U+00FF.
    QCOMPARE(text.size(), 128);
    for (int i = 0; i < text.size(); ++i)
        QCOMPARE(text[i].unicode(), ushort(0x80 + i));
    QCOMPARE(Utils::unmountDevice(channel, text, bar.get()), 0);
    peer->join();
    // 8 bytes before the name, 128 for the name and 1 for its NUL make 137.
    std::vector<uint8_t> expected(137);
    QCOMPARE(writeUnmountRequest(expected.data(), expected.size(), name.data(), name.size()),
             size_t(137));
    // Entry 0 is the list request, so the unmount request is entry 1.
    QCOMPARE(peer->requests.at(1), expected);
    qDeleteAll(items);
}

void UtilsTest::tooLongNameIsNotSent()
{
    QSignalSpy messages(bar.get(), &QStatusBar::messageChanged);
    // With its NUL the name takes 1017 bytes, and with the 8 before it the request would be 1025,
    // one over the limit. longestNameIsSent covers the length just below.
    QCOMPARE(Utils::unmountDevice(channel, QString(1016, 'n'), bar.get()), -1);
    QCOMPARE(raisedBoxes().size(), 1);
    QCOMPARE(raisedBoxes()[0].parent, nullptr);
    QCOMPARE(raisedBoxes()[0].title, QString("Unmount device"));
    QCOMPARE(raisedBoxes()[0].text, QString("\nDevice name too long to send to the client"));
    QCOMPARE(raisedBoxes()[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(raisedBoxes()[0].defaultButton, QMessageBox::NoButton);
    QCOMPARE(messages.size(), 0);
    QCOMPARE(bar->currentMessage(), QString("Connected to client"));
    std::vector<uint8_t> frame;
    // No script is running, so the test reads the peer's end itself. The refusal must come before
    // anything is written, not after a shortened request has gone out.
    QCOMPARE(peer->read(&frame, 200), 0);
}

void UtilsTest::longestNameIsSent()
{
    // With its NUL the name takes 1016 bytes: the request fills 1024.
    const std::string name(1015, 'n');
    peer->run([](ChannelPeer& p) {
        p.request();
        p.send(makeUnmountAnswer(UNMOUNT_OK));
    });
    QCOMPARE(Utils::unmountDevice(channel, latin1(name), bar.get()), 0);
    peer->join();
    QCOMPARE(peer->requests.at(0).size(), size_t(1024));
    Request request;
    // Reading the request back shows that the longest name is sent whole; its NUL is not part of
    // the parsed name.
    QVERIFY(parseRequest(peer->requests[0].data(), 1024, &request));
    QCOMPARE(request.deviceName, name);
}

void UtilsTest::lateListAnswerIsDiscardedBeforeTheNextUnmount()
{
    peer->run([](ChannelPeer& p) {
        p.request();
        // Half a second after the list operation has given up, so the answer arrives with nobody
        // waiting for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(5500));
        p.send(makeListAnswer({"usb1"}));
    });
    QList<QListWidgetItem*> items;
    QCOMPARE(Utils::getMountList(channel, &items), -1);
    // Waits until the late answer has been sent. Without this the unmount could write its request
    // first, and would then drop the frame as stale instead of discarding it beforehand.
    peer->join();

    peer->run([](ChannelPeer& p) {
        p.request();
        p.send(makeUnmountAnswer(UNMOUNT_OK));
    });
    // The late list answer waits in the channel; the unmount discards it and
    // reads the client's own answer.
    QSignalSpy messages(bar.get(), &QStatusBar::messageChanged);
    QCOMPARE(Utils::unmountDevice(channel, "usb1", bar.get()), 0);
    peer->join();
    QVERIFY(raisedBoxes().isEmpty());
    QCOMPARE(messages.size(), 1);
    // `requests` is kept across the two scripts: the list request first, then the unmount request.
    QCOMPARE(peer->requests.size(), size_t(2));
    QCOMPARE(peer->requests[1], usb1Request);
}

void UtilsTest::withoutAChannelNothingHappens()
{
    QSignalSpy messages(bar.get(), &QStatusBar::messageChanged);
    QList<QListWidgetItem*> items;
    QCOMPARE(Utils::getMountList(nullptr, &items), -1);
    QCOMPARE(Utils::unmountDevice(nullptr, "usb1", bar.get()), -1);
    // This name is also too long to send, yet no box about its length appears: the missing channel
    // is noticed first and ends the call silently.
    QCOMPARE(Utils::unmountDevice(nullptr, QString(2000, 'n'), bar.get()), -1);
    QVERIFY(items.isEmpty());
    QVERIFY(raisedBoxes().isEmpty());
    QCOMPARE(messages.size(), 0);
    QCOMPARE(bar->currentMessage(), QString("Connected to client"));
    std::vector<uint8_t> frame;
    // The fixture's own channel is open all the while, and nothing may have been sent over it in
    // place of the null one.
    QCOMPARE(peer->read(&frame, 100), 0);
}

// In a test that includes QtTest with the widgets module, this creates a QApplication, which the
// status bar and the boxes need. The .moc file follows because the Q_OBJECT class is defined in
// this source file.
QTEST_MAIN(UtilsTest)
#include "utils_test.moc"
