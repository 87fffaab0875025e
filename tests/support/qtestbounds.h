// Wait bounds in a Qt Test program: the running test function named as CTest
// names it, its prefix ("velmora.Spine.") followed by the function.
#pragma once

#include "waitbound.h"

#include <QTest>

#include <string>

inline bool nameQtTests(std::string prefix)
{
    nameTestsWith([prefix] {
        const char* function = QTest::currentTestFunction();
        const char* tag = QTest::currentDataTag();
        std::string name = prefix + (function ? function : "(between tests)");
        if (tag != nullptr)
            name += std::string(" [") + tag + "]";
        return name;
    });
    return true;
}
