// The texts of list items, for comparing a list with the names expected.
#pragma once

#include <QList>
#include <QStringList>

class QListWidgetItem;

QStringList textsOf(const QList<QListWidgetItem*>& items);
