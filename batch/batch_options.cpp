// Reading plinket-batch's options: "--name value", "--name=value", and "-j N" / "-jN".
#include "batch/batch_options.h"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/failure.h"

namespace plinket {
namespace {

// Reads all of `text` as a decimal number within low..high, both included, or throws naming the
// option. from_chars skips no blanks and takes no sign for an unsigned type, so " 8", "+8" and
// "-1" are refused. The bounds also keep the callers' casts to unsigned from losing digits: --jobs
// is capped at 256 before it is narrowed.
std::uint64_t whole_number(const std::string& option, std::string_view text, std::uint64_t low, std::uint64_t high) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Three ways to fail besides the range: nothing to read, a number too large for 64 bits (told
    // through ec), and trailing characters. For "8x" the parse itself succeeds with 8, and only
    // `end` stopping short of the text's end gives it away.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || n < low || n > high)
        throw failure(option + ": expects a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                      ", not \"" + std::string(text) + "\"");
    return n;
}

// Fractions are allowed, unlike in whole_number: 0.5 means one request every two seconds, since
// the delivery spaces its requests by 1/rate seconds.
double positive_number(const std::string& option, const std::string& text) {
    char* end = nullptr;
    const double n = std::strtod(text.c_str(), &end);
    // The empty text needs its own test, because strtod then leaves `end` on the terminating zero
    // as if everything had been read. Written as !(n > 0), the comparison also refuses NaN, which
    // n <= 0 would let through; infinity, which strtod accepts, fails the upper bound.
    if (text.empty() || *end != '\0' || !(n > 0) || n > 1e9)
        throw failure(option + ": expects a positive number of requests a second, not \"" + text + "\"");
    return n;
}

// A whole percentage from 0 to 100, with or without a trailing %.
unsigned percentage(const std::string& option, const std::string& text) {
    std::string_view digits = text;
    // One % at most is dropped: "25%" and "25" both give 25, "%" leaves nothing and is refused,
    // and "25%%" still ends in a % that stops the parse early.
    if (digits.ends_with('%')) digits.remove_suffix(1);
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || n > 100)
        throw failure(option + ": expects a percentage, a whole number from 0 to 100 with or without a %, not \"" +
                      text + "\"");
    return n;
}

// Splits at the first slash, so "2/8" gives shard 2 of 8, while "2/8/3" leaves "8/3" as the count
// and is refused.
void read_shard(batch_options& o, const std::string& text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) throw failure("--shard: expects K/N (such as 2/8), not \"" + text + "\"");
    // N is read before K because it is K's upper bound: with "9/8", shards becomes 8 and then 9 is
    // out of range.
    o.shards = whole_number("--shard", std::string_view(text).substr(slash + 1), 1, UINT32_MAX);
    o.shard = whole_number("--shard", std::string_view(text).substr(0, slash), 1, o.shards);
}

}  // namespace

// Works in two passes: the loop reads each argument by itself, then the checks below it compare
// options with each other, so their order on the command line doesn't matter. An option with a
// value that is given twice keeps the last one.
batch_options parse_batch_options(int argc, char** argv) {
    batch_options o;
    std::vector<std::string> positional;
    // Kept apart from o.phase_wait, whose default is 0, so that an explicit "--phase-wait 0"
    // without stages can still be told from the option not being given.
    std::optional<std::chrono::milliseconds> phase_wait;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A lone "-" names standard input, so it counts as a manifest and not as an option. After
        // "--" everything is positional, which lets a manifest's name begin with a dash.
        if (options_end || arg == "-" || arg.empty() || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> value;
        if (arg.starts_with("--")) {
            // Only the first = separates, so "--report=a=b" names the file "a=b". "--report="
            // gives an empty value, which still counts as given: the next argument is not
            // consumed.
            if (const auto eq = arg.find('='); eq != std::string::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
            }
        } else if (arg.size() > 2) {  // -j8
            // Whatever follows the letter is its value, so short flags can't be joined: "-qh" is
            // -q with the value "h", which no_value refuses.
            name = arg.substr(0, 2);
            value = arg.substr(2);
        }
        // Without an attached value this moves `i` past the next argument, so an option may call
        // it only once. That argument is taken as it is, even when it begins with a dash.
        const auto take_value = [&]() -> std::string {
            if (value) return *value;
            if (i + 1 >= argc) throw failure(name + ": expects a value");
            return argv[++i];
        };
        // Runs before the flag is set, through the comma operator in the chain below, so
        // "--plan=no" is an error and doesn't turn --plan on.
        const auto no_value = [&] {
            if (value) throw failure(name + ": takes no value");
        };
        if (name == "-j" || name == "--jobs") o.jobs = static_cast<unsigned>(whole_number(name, take_value(), 1, 256));
        else if (name == "--retries") o.retries = static_cast<unsigned>(whole_number(name, take_value(), 0, 100));
        else if (name == "--rate") o.rate = positive_number(name, take_value());
        else if (name == "--max-failures") o.max_failures = whole_number(name, take_value(), 1, UINT64_MAX);
        else if (name == "--abort-if-failed") o.abort_if_failed = percentage(name, take_value());
        else if (name == "--abort-min") o.abort_min = whole_number(name, take_value(), 1, UINT64_MAX);
        else if (name == "--canary") o.canary = whole_number(name, take_value(), 1, UINT64_MAX);
        else if (name == "--phases") o.phases = parse_phases(take_value());
        else if (name == "--phase-wait") phase_wait = parse_duration(name, take_value());
        else if (name == "--dry-run") no_value(), o.dry_run = true;
        else if (name == "--plan") no_value(), o.plan = true;
        else if (name == "--skip-unchanged") no_value(), o.skip_unchanged = true;
        else if (name == "--blobs") o.blobs = take_value();
        else if (name == "--shard") read_shard(o, take_value());
        else if (name == "--resume") o.resume = take_value();
        else if (name == "--report") o.report = take_value();
        else if (name == "--summary") o.summary = take_value();
        else if (name == "--format") {
            // Held in a variable because it is compared twice and quoted in the error; a second
            // take_value() could consume another argument.
            const std::string f = take_value();
            if (f == "csv") o.format = manifest_format::csv;
            else if (f == "jsonl") o.format = manifest_format::jsonl;
            else throw failure("--format: expects csv or jsonl, not \"" + f + "\"");
        } else if (name == "-q" || name == "--quiet") no_value(), o.quiet = true;
        else if (name == "-h" || name == "--help") no_value(), o.help = true;
        else throw failure("unknown option " + arg);
    }
    // Returns ahead of the checks below, so --help needs no manifest and ignores conflicting
    // options. A malformed or unknown option still throws, as the loop has read them all by now.
    if (o.help) return o;
    if (o.abort_min && !o.abort_if_failed) throw failure("--abort-min: only with --abort-if-failed");
    if (o.plan && o.dry_run) throw failure("--plan: not with --dry-run, which asks the server nothing");
    // Zero can stand for "not given" here, since --canary accepts nothing below 1.
    if (o.canary > 0 && !o.phases.empty())
        throw failure("--canary: not with --phases, which says every stage (--canary N is --phases N,100%)");
    if (phase_wait && o.canary == 0 && o.phases.empty()) throw failure("--phase-wait: only with --phases or --canary");
    o.phase_wait = phase_wait.value_or(std::chrono::milliseconds(0));
    if (positional.size() != 1)
        throw failure(positional.empty() ? "no manifest given" : "more than one manifest given");
    o.manifest = positional[0];
    return o;
}

std::string batch_help_text() {
    return std::string(batch_usage) + "\n"
           "Delivers many subdocuments as plinket would, each row of MANIFEST (a .csv or .jsonl file, or - for\n"
           "standard input) giving plinket's four arguments: subdoc_json, subdoc_type, tr181, mac.\n"
           "\n"
           "  -j, --jobs N          connections to the server, 1 to 256 (default 8)\n"
           "      --retries N       more attempts after a transient failure, 0 to 100 (default 3)\n"
           "      --rate N          at most N requests a second (default: no limit)\n"
           "      --max-failures N  after N rows failed or refused, start no new rows\n"
           "      --abort-if-failed P%  once --abort-min rows have ended and more than P% of them (0 to 100,\n"
           "                        the % optional) failed or were refused, start no new rows\n"
           "      --abort-min M     rows that must have ended before --abort-if-failed applies (default 10)\n"
           "      --phases LIST     send the rows in stages of devices (MACs, each with all its rows):\n"
           "                        counts and shares of the devices sent to, such as 1,5%,25%,100%; a\n"
           "                        stage starts once the one before has ended, passed (by its own rows:\n"
           "                        --abort-if-failed, without it every row delivered) and --phase-wait\n"
           "      --phase-wait D    wait D (500ms, 30s, 10m, 1h) between stages (default 0)\n"
           "      --canary N        the stages N,100%: the first N devices alone, then the rest\n"
           "      --dry-run         read and encode every row, send nothing\n"
           "      --plan            ask the server (GET) what it holds for each row and report it as new,\n"
           "                        unchanged, changed (with JSON Pointers to where) or unknown; send nothing\n"
           "      --skip-unchanged  the same question before each row; send only what the server lacks\n"
           "      --blobs DIR       write blobs to DIR/<mac>.<type>.msgpack (all with --dry-run or --plan,\n"
           "                        else those not delivered)\n"
           "      --shard K/N       only the rows of the devices whose MAC's FNV-1a hash h has h mod N = K-1\n"
           "      --resume REPORT   skip the rows REPORT shows delivered with the same device, type and blob\n"
           "      --report FILE     write the report to FILE instead of standard output\n"
           "      --summary FILE    write the run's counts, times and end to FILE as one JSON object\n"
           "      --format csv|jsonl  the manifest's format (default: by its name; csv for -)\n"
           "  -q, --quiet           no progress and no summary, only errors\n"
           "  -h, --help            print this and exit\n"
           "\n"
           "The report has one JSON line per row. Exit status: 0 every row delivered (--plan: every row's\n"
           "plan known), 1 some not, 2 nothing could start; 128 + the signal's number after SIGHUP, SIGINT\n"
           "or SIGTERM, which drain the run (no new rows; those in flight end) until a second SIGINT or\n"
           "SIGTERM stops it.\n";
}

}  // namespace plinket
