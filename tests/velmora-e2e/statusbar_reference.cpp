// velmora's form with a status bar installed as velmora installs its own,
// showing status messages painted the ordinary way, by the event loop: what
// a text looks like on the screen when nothing blocks the painting. The
// end-to-end tests compare velmora's pixels with these.
//
// Prints "bar X Y WIDTH HEIGHT", the status bar's place in the window; then
// for each line read from standard input shows that line as the status
// message and prints "painted" once it has been painted. A line is sent only
// after the answer to the one before. Ends at the end of its input.
#include "ui_mainwindow.h"

#include <QApplication>
#include <QMainWindow>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QTimer>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

void say(const std::string& line)
{
    std::cout << line << std::endl;
}

// Says "painted" once the bar has been painted after a change of its text,
// after the paint has gone to the screen with the rest of that update.
class PaintReporter : public QObject {
public:
    explicit PaintReporter(QStatusBar* watched) : bar(watched) { bar->installEventFilter(this); }

    void show(const QString& text)
    {
        if (bar->currentMessage() == text) {
            say("painted");
            return;
        }
        waiting = true;
        bar->showMessage(text, 30000);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && waiting) {
            waiting = false;
            QTimer::singleShot(0, [] { say("painted"); });
        }
        return false;
    }

private:
    QStatusBar* bar;
    bool waiting = false;
};

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    Ui_MainWindow ui;
    ui.setupUi(&window);
    window.setWindowTitle("Status bar reference");
    auto* bar = new QStatusBar;
    window.setStatusBar(bar);
    PaintReporter reporter(bar);
    window.show();

    // Reads standard input only once the layout has placed the bar.
    QSocketNotifier input(0, QSocketNotifier::Read);
    input.setEnabled(false);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        std::string line;
        if (!std::getline(std::cin, line)) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        reporter.show(QString::fromStdString(line));
    });
    QTimer::singleShot(0, [&] {
        const QRect place(bar->mapTo(&window, QPoint(0, 0)), bar->size());
        say("bar " + std::to_string(place.x()) + " " + std::to_string(place.y()) + " "
            + std::to_string(place.width()) + " " + std::to_string(place.height()));
        input.setEnabled(true);
    });
    return app.exec();
}
