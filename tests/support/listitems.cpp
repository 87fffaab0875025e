/*
 * Collects the items' texts in list order, duplicates included.
 */
#include "listitems.h"

#include <QListWidgetItem>

QStringList textsOf(const QList<QListWidgetItem*>& items)
{
    QStringList texts;
    for (QListWidgetItem* item : items)
        texts << item->text();
    return texts;
}
