// The messages of the "velmora" channel as byte strings, one table per kind,
// each row with what the message layouts make of it. The layout tests check
// every row; the tests of the client operations, the device list and the
// faults send the rows they need, picked by rule or by name.
#pragma once

#include "bytes.h"
#include "devicemessages.h"

#include <string>
#include <vector>

struct ListAnswerCase {
    const char* what;
    Bytes bytes;
    DeviceMessages::Answer outcome;
    std::vector<std::string> names;  // of an accepted answer
};

struct UnmountAnswerCase {
    const char* what;
    Bytes bytes;
    DeviceMessages::Answer outcome;
    int status;  // of an accepted answer
};

// Requests as the client receives them.
struct RequestCase {
    const char* what;
    Bytes bytes;
    bool accepted;
    uint32_t command;  // of an accepted request
    std::string name;  // of an accepted unmount request
};

const std::vector<ListAnswerCase>& listAnswerCases();
const std::vector<UnmountAnswerCase>& unmountAnswerCases();
const std::vector<RequestCase>& requestCases();

// The bytes of the row called `what`; throws when there is none.
const Bytes& listAnswer(const std::string& what);
const Bytes& unmountAnswer(const std::string& what);
const Bytes& requestMessage(const std::string& what);
