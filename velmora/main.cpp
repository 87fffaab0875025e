#include "mainwindow.h"

#include <QApplication>

int main(int argc, char** argv)
{
    // The window's code lives in a static library, whose resource initializer
    // the linker would otherwise drop.
    Q_INIT_RESOURCE(resources);

    QApplication app(argc, argv);
    MainWindow window(nullptr);
    window.show();
    return app.exec();
}
