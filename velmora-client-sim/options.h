// The stand-in's command line.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct Options {
    std::string dir;                          // empty: the library's default folder
    std::vector<std::string> devices;         // raw bytes, in list order
    std::map<std::string, uint8_t> statuses;  // unmount answer per device name
    std::map<std::string, double> delays;     // seconds before that answer
    bool silent = false;                      // never answer
    bool once = false;                        // end after the first connection
};

enum class ParseResult { Run, Help, Error };

ParseResult parseOptions(int argc, char** argv, Options* options, std::string* error);

extern const char* const usageText;
