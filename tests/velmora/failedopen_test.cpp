// Without a client nothing works: one box, then the program ends by itself.
#include "velmoratest.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QStatusBar>
#include <QtTest>

#include <memory>

class FailedOpenTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { initVelmoraResources(); }
    void init()
    {
        raisedBoxes().clear();
        resetChannelCalls();
    }

    void oneBoxThenTheEventLoopEndsWithZero_data();
    void oneBoxThenTheEventLoopEndsWithZero();
    void refreshWithoutAChannelReportsTheFailure();
};

namespace {

const QString openFailedText =
    "Error connecting to remote client. This program can only be used when connected via "
    "Quillion.\n\nClick ok to close this application";

// A private, valid channel folder in which nobody listens.
struct EmptyFolder {
    QTemporaryDir dir;
    EmptyFolder()
    {
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                              | QFileDevice::ExeOwner);
        qputenv("ZARNEX_VC_DIR", dir.path().toLocal8Bit());
    }
};

// A listener in the folder that does not serve the connection, played by
// unserving_peer.py in `mode`; it ends with the object.
class UnservingPeer {
public:
    UnservingPeer(const QString& mode, const QString& folder)
    {
        process.start(UNSERVING_PEER, {mode, folder + "/velmora"});
        ready = process.waitForReadyRead(deadlineMs) && process.readLine().trimmed() == "ready";
    }
    ~UnservingPeer()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished();
    }
    bool ready = false;

private:
    QProcess process;
};

// A loaded machine has held this constructor up for 40 s; a hang shows all
// the same, and the library's tests hold the open to its bound.
constexpr qint64 openBoundMs = 2000;
constexpr qint64 marginMs = 30000;

}  // namespace

void FailedOpenTest::oneBoxThenTheEventLoopEndsWithZero_data()
{
    QTest::addColumn<QString>("listener");  // empty: nobody listens
    QTest::newRow("nobody listens") << QString();
    for (const char* mode : {"never-accepts", "backlog-full", "never-confirms", "closes"})
        QTest::newRow(mode) << QString(mode);
}

void FailedOpenTest::oneBoxThenTheEventLoopEndsWithZero()
{
    QFETCH(QString, listener);
    EmptyFolder folder;
    std::unique_ptr<UnservingPeer> peer;
    if (!listener.isEmpty()) {
        peer.reset(new UnservingPeer(listener, folder.dir.path()));
        QVERIFY2(peer->ready, "the listener did not start");
    }
    BoxCatcher boxes;
    QElapsedTimer opening;
    opening.start();
    MainWindow window(nullptr);
    // The constructor opened the channel and showed the box, answered at once.
    QVERIFY2(opening.elapsed() < openBoundMs + marginMs, QByteArray::number(opening.elapsed()));

    QCOMPARE(raisedBoxes().size(), 1);
    const RaisedBox& raised = raisedBoxes().at(0);
    QCOMPARE(raised.parent, &window);
    QCOMPARE(raised.title, QString("Open virtual channel"));
    QCOMPARE(raised.text, openFailedText);
    QCOMPARE(raised.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(raised.defaultButton, QMessageBox::NoButton);

    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].title, QString("Open virtual channel"));
    QCOMPARE(boxes.seen[0].text, openFailedText);
    QCOMPARE(boxes.seen[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Information);
    QCOMPARE(boxes.seen[0].parent, &window);
    QVERIFY(!boxes.seen[0].windowWasVisible);

    QCOMPARE(channelOpenCalls(), 1);
    QVERIFY(!MainWindowProbe::channel(&window));
    QVERIFY(MainWindowProbe::quitRequested(&window));
    QVERIFY(!MainWindowProbe::trayIcon(&window));
    QVERIFY(!MainWindowProbe::trayMenu(&window));
    QVERIFY(!MainWindowProbe::mainStatusBar(&window));
    QCOMPARE(window.statusBar()->objectName(), QString("statusBar"));
    QVERIFY(window.statusBar()->currentMessage().isEmpty());
    for (QWidget* top : QApplication::topLevelWidgets())
        QVERIFY2(top->objectName() != "QSystemTrayIconSys", "a tray icon was made");

    // As main does: show the window, then run the loop, which the 10 ms timer ends.
    window.show();
    QElapsedTimer clock;
    clock.start();
    const std::optional<int> loopCode = loopEnd();
    QVERIFY2(loopCode, loopEndMissing);
    QCOMPARE(*loopCode, 0);
    QVERIFY2(clock.elapsed() < deadlineMs / 2, QByteArray::number(clock.elapsed()));
    QCOMPARE(raisedBoxes().size(), 1);

    // A close before the end touches no channel.
    window.close();
    QCOMPARE(channelCloseCalls(), 0);
}

void FailedOpenTest::refreshWithoutAChannelReportsTheFailure()
{
    EmptyFolder folder;
    BoxCatcher boxes;
    MainWindow window(nullptr);
    const std::optional<int> loopCode = loopEnd();
    QVERIFY2(loopCode, loopEndMissing);
    QCOMPARE(*loopCode, 0);
    raisedBoxes().clear();

    Ui_MainWindow* ui = MainWindowProbe::ui(&window);
    ui->btnRefresh->click();
    QCOMPARE(raisedBoxes().size(), 1);
    QCOMPARE(raisedBoxes()[0].parent, &window);
    QCOMPARE(raisedBoxes()[0].title, QString("Get device list"));
    QCOMPARE(raisedBoxes()[0].text, QString("\nError getting device list from client"));
    QCOMPARE(raisedBoxes()[0].defaultButton, QMessageBox::NoButton);
    QCOMPARE(ui->listWidget->count(), 0);
}

QTEST_MAIN(FailedOpenTest)
#include "failedopen_test.moc"
