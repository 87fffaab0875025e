#include "velmoratest.h"

#include "qtestbounds.h"
#include "realfunction.h"

#include <zarnexapi.h>

#include <QApplication>
#include <QTimer>

#include <atomic>

QString latin1(const std::string& bytes)
{
    return QString::fromLatin1(bytes.data(), int(bytes.size()));
}

void initVelmoraResources()
{
    Q_INIT_RESOURCE(resources);
}

// A wait that outlasts its bound names the test function it ended.
[[maybe_unused]] static const bool testsNamed = nameQtTests(VELMORA_TEST_PREFIX);

// --- calls the code under test makes, seen on their way to the real thing ---

namespace {
std::atomic<int> opens{0};
std::atomic<int> closes{0};
}  // namespace

int channelOpenCalls()
{
    return opens;
}
int channelCloseCalls()
{
    return closes;
}
void resetChannelCalls()
{
    opens = 0;
    closes = 0;
}

extern "C" void* WTSVirtualChannelOpenEx(uint32_t session, const char* name, uint32_t flags)
{
    using Open = void* (*)(uint32_t, const char*, uint32_t);
    static Open real = realFunction<Open>("WTSVirtualChannelOpenEx");
    ++opens;
    return real(session, name, flags);
}

extern "C" int WTSVirtualChannelClose(void* channel)
{
    using Close = int (*)(void*);
    static Close real = realFunction<Close>("WTSVirtualChannelClose");
    ++closes;
    return real(channel);
}

QList<ShownBalloon>& shownBalloons()
{
    static QList<ShownBalloon> balloons;
    return balloons;
}

void QSystemTrayIcon::showMessage(const QString& title, const QString& text, MessageIcon icon,
                                  int timeoutMs)
{
    using ShowMessage =
        void (*)(QSystemTrayIcon*, const QString&, const QString&, MessageIcon, int);
    // The string is the mangled name of this very signature; a change of parameters needs a new
    // one.
    static ShowMessage real = realFunction<ShowMessage>(
        "_ZN15QSystemTrayIcon11showMessageERK7QStringS2_NS_11MessageIconEi");
    shownBalloons().append(ShownBalloon{this, title, text, icon, timeoutMs});
    real(this, title, text, icon, timeoutMs);
}

std::optional<int> loopEnd()
{
    bool timedOut = false;
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [&timedOut] {
        timedOut = true;
        QApplication::exit(0);
    });
    bound.start(deadlineMs);
    const int code = QApplication::exec();
    if (timedOut)
        return std::nullopt;
    return code;
}

void disposeWindow(std::unique_ptr<MainWindow>& window)
{
    // The handle is read first, since it cannot be reached once the window is gone.
    void* channel = window ? MainWindowProbe::channel(window.get()) : nullptr;
    window.reset();
    if (channel)
        WTSVirtualChannelClose(channel);
}
