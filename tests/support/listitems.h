// The texts of list items, for comparing a list with the names expected.
#ifndef TEST_SUPPORT_LISTITEMS_H
#define TEST_SUPPORT_LISTITEMS_H

#include <QList>
#include <QStringList>

class QListWidgetItem;

QStringList textsOf(const QList<QListWidgetItem*>& items);

#endif
