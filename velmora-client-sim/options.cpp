/*
 * Turns the command line into an Options value and tells the caller whether to run, show the help
 * or report an error. parseOptions() takes the options in the order given; a NAME=VALUE argument
 * goes through splitAssignment(), which decodes the name, and its value then through parseStatus()
 * or parseSeconds(). Once the options are read, checkDeviceList() judges the devices as a whole.
 * The first error ends the parsing with its text in error, and what earlier options stored stays
 * in the Options value.
 */
#include "options.h"

#include "devicemessages.h"
#include "devicenames.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <getopt.h>
#include <limits>

const char* const usageText =
    "Usage: velmora-client-sim [OPTION]...\n"
    "Plays the client's side of the virtual channel \"velmora\": answers the\n"
    "device list and unmount requests of velmora, serving every connection as it\n"
    "comes (several at once, with one list of devices), and prints every request\n"
    "and answer, one line each. Only connections from this user or root are\n"
    "served; any other is closed at once.\n"
    "\n"
    "  --dir DIR             channel folder (default: $ZARNEX_VC_DIR, else\n"
    "                        $XDG_RUNTIME_DIR/zarnex-vc, else /tmp/zarnex-vc-UID)\n"
    "  --device NAME         a mounted device; repeat for more, listed in order\n"
    "  --status NAME=CODE    answer an unmount of NAME with CODE: 0-255 or one of\n"
    "                        ok, busy, not-mounted, not-permitted, no-access,\n"
    "                        unknown-error (codes 6-255 are undefined, velmora\n"
    "                        takes them as a broken answer)\n"
    "  --delay NAME=SECONDS  wait that long before answering an unmount of NAME\n"
    "  --silent              read requests but never answer\n"
    "  --once                serve one connection, end when it closes\n"
    "  --help                show this text\n"
    "\n"
    "NAME may hold any byte but NUL: write \\xNN for a byte, \\\\ for a backslash.\n"
    "By default an unmount of a listed device succeeds and the device leaves the\n"
    "list; an unmount of any other name is answered not-mounted, unless --status\n"
    "gives that name a code other than ok.\n"
    "SIGINT or SIGTERM ends the program and removes its socket.\n";

namespace {

// Counted from 1, the ids stay clear of the -1 that ends getopt_long()'s loop and of ':' and '?',
// which it returns for errors.
enum OptionId { OptDir = 1, OptDevice, OptStatus, OptDelay, OptSilent, OptOnce, OptHelp };

// clang-format off
const struct option longOptions[] = {
    {"dir", required_argument, nullptr, OptDir},
    {"device", required_argument, nullptr, OptDevice},
    {"status", required_argument, nullptr, OptStatus},
    {"delay", required_argument, nullptr, OptDelay},
    {"silent", no_argument, nullptr, OptSilent},
    {"once", no_argument, nullptr, OptOnce},
    {"help", no_argument, nullptr, OptHelp},
    {nullptr, 0, nullptr, 0},
};
// clang-format on

// clang-format off
const struct {
    const char* word;
    uint8_t code;
} statusWords[] = {
    {"ok", DeviceMessages::UNMOUNT_OK},
    {"busy", DeviceMessages::UNMOUNT_BUSY},
    {"not-mounted", DeviceMessages::UNMOUNT_NOT_MOUNTED},
    {"not-permitted", DeviceMessages::UNMOUNT_NOT_PERMITTED},
    {"no-access", DeviceMessages::UNMOUNT_NO_ACCESS},
    {"unknown-error", DeviceMessages::UNMOUNT_UNKNOWN_ERROR},
};
// clang-format on

// The longest delay accepted; far beyond any wait worth testing.
constexpr double maxDelaySeconds = 86400;

// Splits "NAME=VALUE" at the last '=', since a value never holds one and a
// name may (typed as is or as \x3d).
bool splitAssignment(const std::string& option, const std::string& text, std::string* name,
                     std::string* value, std::string* error)
{
    // "a=b=3" gives the name "a=b" and the value "3". "disk=" is refused here for its missing
    // value, while "=3" gets past this test and fails in decodeName(), which takes no empty name.
    std::size_t equals = text.rfind('=');
    if (equals == std::string::npos || equals + 1 == text.size()) {
        *error = option + ": expected NAME=VALUE, got \"" + text + "\"";
        return false;
    }
    std::string decodeError;
    if (!decodeName(text.substr(0, equals), name, &decodeError)) {
        *error = option + ": " + decodeError;
        return false;
    }
    *value = text.substr(equals + 1);
    return true;
}

// Tries the status words first, matched exactly and in lower case, then a decimal number. code is
// written only on success.
bool parseStatus(const std::string& text, uint8_t* code)
{
    for (const auto& word : statusWords) {
        if (text == word.word) {
            *code = word.code;
            return true;
        }
    }
    char* end = nullptr;
    // strtol() sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    // strtol() itself accepts a sign or a leading space, hence the tests of the first character:
    // "-0" would otherwise pass as 0. A rest such as the "x" of "5x" leaves end short of the
    // terminator, and "256" is over the range of a byte.
    if (text.empty() || *end != '\0' || errno != 0 || value < 0
        || value > std::numeric_limits<uint8_t>::max() || text[0] == '-' || text[0] == '+'
        || text[0] == ' ')
        return false;
    *code = static_cast<uint8_t>(value);
    return true;
}

// Takes what strtod() reads, so "0.5" and "1e3" are both good; seconds is written only on success.
bool parseSeconds(const std::string& text, double* seconds)
{
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text.c_str(), &end);
    // strtod() also reads "inf" and "nan". A NaN would slip through both range comparisons, which
    // are false for it, so isfinite() has to refuse it. "86400" is still accepted, "1e5" is not.
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(value) || value < 0
        || value > maxDelaySeconds || text[0] == ' ')
        return false;
    *seconds = value;
    return true;
}

// The list answer must be one the client may send.
bool checkDeviceList(const std::vector<std::string>& devices, std::string* error)
{
    using namespace DeviceMessages;
    // The limits are inclusive: a list with exactly LIST_NAMES_MAX names passes this test.
    if (devices.size() > LIST_NAMES_MAX) {
        *error =
            "--device: at most " + std::to_string(LIST_NAMES_MAX) + " devices fit in a list answer";
        return false;
    }
    // Adds up the size of the whole answer: the header, then for each name its bytes and one more.
    // The names "a" and "bcd" add 2 + 4 = 6 bytes. Names that are each short enough can still be
    // too much together.
    std::size_t answerSize = LIST_ANSWER_HEADER_SIZE;
    for (const std::string& name : devices) {
        if (name.size() > LIST_NAME_MAX) {
            *error = "--device: a name may have at most " + std::to_string(LIST_NAME_MAX)
                     + " bytes, " + quotedName(name.substr(0, 16)) + "... has "
                     + std::to_string(name.size());
            return false;
        }
        answerSize += name.size() + 1;
    }
    if (answerSize > LIST_ANSWER_MAX) {
        *error = "--device: the names take " + std::to_string(answerSize)
                 + " bytes in the list answer, more than its " + std::to_string(LIST_ANSWER_MAX);
        return false;
    }
    return true;
}

}  // namespace

// Adds to what options already holds, so the caller passes a fresh one. Repeated --device options
// append, duplicates included; for --dir, and for --status or --delay with the same name, the last
// one wins.
ParseResult parseOptions(int argc, char** argv, Options* options, std::string* error)
{
    // Keeps getopt_long() from printing messages of its own; the caller gets the text through
    // error instead.
    opterr = 0;
    // getopt_long() keeps its position in this global, so each call has to start again at the
    // first argument.
    optind = 1;
    int id;
    // The short option string holds no letters; its leading ':' makes a missing value come back as
    // ':' rather than '?', which gives it a message of its own.
    while ((id = getopt_long(argc, argv, ":", longOptions, nullptr)) != -1) {
        // optarg is null for an option that takes no value, and a std::string must not be built
        // from null.
        std::string argument = optarg ? optarg : "";
        std::string name;
        std::string value;
        switch (id) {
        case OptDir:
            if (argument.empty()) {
                *error = "--dir: the folder name is empty";
                return ParseResult::Error;
            }
            options->dir = argument;
            break;
        case OptDevice:
            if (!decodeName(argument, &name, error)) {
                *error = "--device: " + *error;
                return ParseResult::Error;
            }
            options->devices.push_back(name);
            break;
        case OptStatus: {
            uint8_t code = 0;
            if (!splitAssignment("--status", argument, &name, &value, error))
                return ParseResult::Error;
            if (!parseStatus(value, &code)) {
                *error = "--status: \"" + value + "\" is neither a code 0-255 nor a status name";
                return ParseResult::Error;
            }
            // Keyed by the decoded name, so "a" and "\x61" set the same entry.
            options->statuses[name] = code;
            break;
        }
        case OptDelay: {
            double seconds = 0;
            if (!splitAssignment("--delay", argument, &name, &value, error))
                return ParseResult::Error;
            if (!parseSeconds(value, &seconds)) {
                *error = "--delay: \"" + value + "\" is not a number of seconds from 0 to 86400";
                return ParseResult::Error;
            }
            options->delays[name] = seconds;
            break;
        }
        case OptSilent:
            options->silent = true;
            break;
        case OptOnce:
            options->once = true;
            break;
        // Returns at once: options after --help are not looked at, but an error before it has
        // already ended the parsing.
        case OptHelp:
            return ParseResult::Help;
        // optind has moved past the option that lacks its value, so the option itself is at optind
        // - 1.
        case ':':
            *error = std::string(argv[optind - 1]) + ": needs a value";
            return ParseResult::Error;
        default:
            *error = std::string("unknown option ") + argv[optind - 1];
            return ParseResult::Error;
        }
    }
    // When the loop ends, optind is at the first argument that is not an option, or at argc if
    // there is none.
    if (optind < argc) {
        *error = std::string("unexpected argument \"") + argv[optind] + "\"";
        return ParseResult::Error;
    }
    // Checked only now because the limits on count and total size need the complete list. An empty
    // list passes.
    return checkDeviceList(options->devices, error) ? ParseResult::Run : ParseResult::Error;
}
