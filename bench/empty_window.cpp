// An empty main window and nothing else, so that velmora's start-up can be
// set beside what the toolkit alone costs.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Empty window"));
    window.show();
    return app.exec();
}
