#include "utils.h"

#include "devicemessages.h"

#include <zarnexapi.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QListWidgetItem>
#include <QMessageBox>
#include <QStatusBar>

#include <vector>

using namespace DeviceMessages;

namespace {

constexpr uint32_t LIST_TIMEOUT_MS = 5000;
constexpr uint32_t UNMOUNT_POLL_MS = 1000;
// Frames discarded before a request at most: a client that floods the
// channel cannot hold velmora there.
constexpr int WAITING_FRAMES_MAX = 256;

void tellUser(const QString& title, const QString& text)
{
    QMessageBox::information(nullptr, title, text, QMessageBox::Ok, QMessageBox::NoButton);
}

// The wait blocks the event loop, which would paint the text only after the
// answer. repaint() paints the bar now without the loop, so that no close,
// timer or tray activation is handled in the middle of the wait.
void showAtOnce(QStatusBar* bar, const QString& text, int timeoutMs)
{
    bar->showMessage(text, timeoutMs);
    bar->repaint();
}

QString unmountErrorText(uint8_t status)
{
    switch (status) {
    case UNMOUNT_BUSY:
        return QStringLiteral("\nCannot unmount device because it is in use");
    case UNMOUNT_NOT_MOUNTED:
        return QStringLiteral("\nCannot unmount device because it is not mounted");
    case UNMOUNT_NOT_PERMITTED:
        return QStringLiteral("\nOperation not permitted. The device may be in use");
    case UNMOUNT_NO_ACCESS:
        return QStringLiteral("\nYou don't have permission to unmount this device");
    default:
        return QStringLiteral("Cannot unmount device, an unknown error has occurred. The drive "
                              "may be in use or you do not have permission to unmount it");
    }
}

// An answer that came after its wait had ended still lies in the channel, and
// would be read as the answer to the next request. Whatever has wholly
// arrived before a request is written answers no request of this call. A
// read that fails here ends the discarding; the write that follows then
// fails and says so.
void discardWaitingFrames(void* channel, std::vector<uint8_t>& buffer)
{
    char* bytes = reinterpret_cast<char*>(buffer.data());
    for (int i = 0; i < WAITING_FRAMES_MAX; ++i) {
        uint32_t received = 0;
        if (WTSVirtualChannelRead(channel, 0, bytes, uint32_t(buffer.size()), &received) == 0
            || received == 0)
            return;
    }
}

// Writes the request that starts `buffer`; when that fails, tells the user
// under `title`.
bool sendRequest(void* channel, std::vector<uint8_t>& buffer, std::size_t size,
                 const QString& title)
{
    char* bytes = reinterpret_cast<char*>(buffer.data());
    uint32_t written = 0;
    if (WTSVirtualChannelWrite(channel, bytes, uint32_t(size), &written) == 0)
        return true;
    tellUser(title, QStringLiteral("\nError sending command to client"));
    return false;
}

// A late answer can also arrive while a request of the other kind waits: a
// frame that passes the header checks for `otherCommand` is that, and is
// dropped. Everything else counts as this request's answer, broken or not.
bool isStaleAnswer(const std::vector<uint8_t>& buffer, uint32_t received, uint32_t otherCommand)
{
    return received <= buffer.size()
           && checkHeader(buffer.data(), received, otherCommand) == Answer::Accepted;
}

// Reads as WTSVirtualChannelRead for at most `timeoutMs` in all, dropping
// stale answers of `otherCommand`; a count of 0 means the time passed.
int readAnswer(void* channel, uint32_t timeoutMs, std::vector<uint8_t>& buffer, uint32_t* received,
               uint32_t otherCommand)
{
    char* bytes = reinterpret_cast<char*>(buffer.data());
    QElapsedTimer clock;
    clock.start();
    uint32_t wait = timeoutMs;
    for (;;) {
        *received = 0;
        const int result =
            WTSVirtualChannelRead(channel, wait, bytes, uint32_t(buffer.size()), received);
        if (result == 0 || *received == 0 || !isStaleAnswer(buffer, *received, otherCommand))
            return result;
        const qint64 left = qint64(timeoutMs) - clock.elapsed();
        if (left <= 0) {
            *received = 0;
            return result;
        }
        wait = uint32_t(left);
    }
}

}  // namespace

Utils::Utils() {}

int Utils::getMountList(void* channel, QList<QListWidgetItem*>* items)
{
    if (!channel)
        return -1;

    std::vector<uint8_t> buffer(LIST_ANSWER_MAX);
    discardWaitingFrames(channel, buffer);
    const std::size_t requestSize = writeListRequest(buffer.data());
    if (!sendRequest(channel, buffer, requestSize, QStringLiteral("Get device list")))
        return -1;

    uint32_t received = 0;
    if (readAnswer(channel, LIST_TIMEOUT_MS, buffer, &received, CMD_UNMOUNT_DEVICE) == 0)
        return -1;
    if (received > buffer.size())
        return -1;

    std::vector<Name> names;
    if (parseListAnswer(buffer.data(), received, &names) != Answer::Accepted)
        return -1;

    for (const Name& name : names) {
        auto* item = new QListWidgetItem(nullptr, QListWidgetItem::Type);
        item->setText(
            QString::fromLatin1(reinterpret_cast<const char*>(name.data), int(name.length)));
        items->append(item);
    }
    return 0;
}

int Utils::unmountDevice(void* channel, QString deviceName, QStatusBar* bar)
{
    if (!channel)
        return -1;

    const QByteArray name = deviceName.toLatin1();
    if (std::size_t(name.size()) > UNMOUNT_NAME_MAX) {
        tellUser(QStringLiteral("Unmount device"),
                 QStringLiteral("\nDevice name too long to send to the client"));
        return -1;
    }

    std::vector<uint8_t> buffer(UNMOUNT_MESSAGE_MAX);
    discardWaitingFrames(channel, buffer);
    const std::size_t requestSize = writeUnmountRequest(
        buffer.data(), buffer.size(), name.constData(), static_cast<std::size_t>(name.size()));
    if (!sendRequest(channel, buffer, requestSize, QStringLiteral("Unmount device")))
        return -1;

    // No upper bound: the client may take as long as the unmount takes.
    uint32_t received = 0;
    for (int timedOut = 0;;) {
        received = 0;
        if (readAnswer(channel, UNMOUNT_POLL_MS, buffer, &received, CMD_GET_MOUNT_LIST) == 0)
            return -1;
        if (received > 0)
            break;
        ++timedOut;
        if (bar)
            showAtOnce(
                bar,
                QStringLiteral("Waiting for client to unmount device: %1 seconds").arg(timedOut),
                30000);
    }
    if (bar)
        showAtOnce(bar, QString(), 0);

    if (received > buffer.size())
        return -1;
    uint8_t status = 0;
    if (parseUnmountAnswer(buffer.data(), received, &status) != Answer::Accepted)
        return -1;
    if (status == UNMOUNT_OK)
        return 0;

    tellUser(QStringLiteral("Unmount error"), unmountErrorText(status));
    return -1;
}
