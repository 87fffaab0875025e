/*
 * Stands in for Qt's QMessageBox::information so that each call is recorded before the real box
 * opens, while BoxCatcher's timer notes and closes the modal box that results.
 */
#include "boxcatcher.h"

#include "realfunction.h"

#include <QAbstractButton>
#include <QApplication>

QList<RaisedBox>& raisedBoxes()
{
    static QList<RaisedBox> boxes;
    return boxes;
}

QMessageBox::StandardButton QMessageBox::information(QWidget* parent, const QString& title,
                                                     const QString& text, StandardButtons buttons,
                                                     StandardButton defaultButton)
{
    using Information = StandardButton (*)(QWidget*, const QString&, const QString&,
                                           StandardButtons, StandardButton);
    // The mangled name encodes this exact parameter list, so the two must change together.
    static Information real = realFunction<Information>(
        "_ZN11QMessageBox11informationEP7QWidgetRK7QStringS4_6QFlagsINS_14StandardButtonEES6_");
    raisedBoxes().append(RaisedBox{parent, title, text, buttons, defaultButton});
    return real(parent, title, text, buttons, defaultButton);
}

BoxCatcher::BoxCatcher(QWidget* watchedWindow) : watched(watchedWindow)
{
    connect(&timer, &QTimer::timeout, this, &BoxCatcher::poll);
    // The timer keeps firing inside the box's own event loop while the caller is blocked there.
    timer.start(10);
}

QStringList BoxCatcher::titlesAndTexts() const
{
    QStringList out;
    for (const Seen& box : seen)
        out << box.title + "|" + box.text;
    return out;
}

void BoxCatcher::poll()
{
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // A box still up from the previous tick is not noted twice; the QPointer clears once it is
    // destroyed, so a later box at the same address still counts.
    if (!box || box == last || !box->isVisible())
        return;
    last = box;
    seen.append(Seen{box->windowTitle(), box->text(), box->standardButtons(), box->icon(),
                     box->parentWidget(), watched && watched->isVisible()});
    if (QAbstractButton* ok = box->button(QMessageBox::Ok))
        ok->click();
    else
        box->reject();
}
