// The message boxes of the code under test: how each was asked for, and a
// catcher that answers each one as a user would.
#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

// How QMessageBox::information was called: the arguments themselves, since
// Qt makes the only button the box's default whatever the caller asked for.
// The record is kept beside the catcher, so a program that uses either sees
// every such call, from anywhere.
struct RaisedBox {
    QWidget* parent;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton;
};
QList<RaisedBox>& raisedBoxes();

// Answers every modal message box with its Ok button and notes what it saw.
class BoxCatcher : public QObject {
public:
    struct Seen {
        QString title;
        QString text;
        QMessageBox::StandardButtons buttons;
        QMessageBox::Icon icon;
        QWidget* parent;
        bool windowWasVisible;  // the main window, when one is watched
    };

    explicit BoxCatcher(QWidget* watchedWindow = nullptr);
    QList<Seen> seen;

    // "title|text" of each box seen, in order.
    QStringList titlesAndTexts() const;

private:
    void poll();
    QTimer timer;
    QPointer<QWidget> watched;
    QPointer<QMessageBox> last;
};
