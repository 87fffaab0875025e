#pragma once

#include <QList>
#include <QString>

class QListWidgetItem;
class QStatusBar;

// The requests to the client's device plug-in. Each call writes one request,
// blocks the calling thread until its answer arrives or the wait fails, and
// tells the user what went wrong where the caller cannot.
class Utils {
public:
    Utils();

    static int getMountList(void* channel, QList<QListWidgetItem*>* items);
    static int unmountDevice(void* channel, QString deviceName, QStatusBar* bar);
};
