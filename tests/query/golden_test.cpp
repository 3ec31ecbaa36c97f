/* golden_test - sqxsum end to end, from the case files in the .test files of cases/:
 * each case runs the program over small CSV files and checks its exit
 * status, standard output and standard error.  A failure names the case
 * file, the line of the case and its name.
 *
 * A case file holds files and cases; '#' starts a comment line outside
 * blocks, and every block ends at a line "====" or "==== KIND":
 *
 *   file NAME [escaped] [noeol]   a file that every case of this case file
 *        [gzip | zstd]            finds in its directory (NAME may hold
 *   ...lines...                   folders); "escaped" reads \n \r \t \\ and
 *   ====                          \xHH in the lines, "noeol" drops the last
 *                                 line end, gzip and zstd compress it
 *   case NAME
 *   options WORD ...              arguments before the query, after --quiet
 *                                 ('single quotes' keep blanks; default:
 *                                 --format csv)
 *   stdin FILE [pipe]             feed FILE of this case file on standard input
 *                                 (a regular file, or through a pipe)
 *   fifo NAME FILE                a named pipe NAME that is fed FILE
 *   noquiet                       no --quiet before the options
 *   stdout PATH                   standard output goes to PATH (/dev/full)
 *   env NAME=VALUE                an environment variable of the run
 *   status N                      the exit status (default 0)
 *   query                         the query, the last argument (optional)
 *   ...lines...
 *   ==== csv                      the CSV output: numeric cells compared as
 *   ...lines...                   doubles to a relative 1e-10, the rest exactly
 *   ==== output [escaped]         the exact standard output ("==== output
 *                                 contains": lines it must contain, in order)
 *   ==== file NAME [escaped]      the content of a file after the run
 *   ==== stderr                   lines that standard error must contain,
 *                                 in order; without this block it must be
 *                                 empty ("==== stderr exact": all of it)
 *   ==== end
 *
 * The expected statistics were computed independently, exactly where the
 * data allow; the engine's double arithmetic in an order of its own and the
 * module's incomplete beta agree with them to 1e-10.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "program.h"

namespace {

struct Case {
    std::string file; /* the case file's name */
    int line = 0;     /* of its "case" line */
    std::string name;
    std::map<std::string, std::string> files;
    std::vector<std::string> options{"--format", "csv"};
    std::string stdin_file;
    bool stdin_piped = false;
    bool quiet = true;
    std::vector<std::pair<std::string, std::string>> fifos; /* name, file fed */
    std::string stdout_path;
    std::vector<std::pair<std::string, std::string>> environment;
    int status = 0;
    bool has_query = false;
    std::string query;
    bool has_csv = false, has_output = false, output_contains = false, has_stderr = false,
         stderr_exact = false;
    std::string csv, output, stderr_text;
    std::map<std::string, std::string> files_after; /* expected files after the run */
    std::string fault;                              /* a malformed case file: what is wrong */
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.file << ":" << c.line << ": " << c.name; }

std::string decode_escapes(const std::string& line) {
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\' || i + 1 == line.size()) {
            out.push_back(line[i]);
            continue;
        }
        const char c = line[++i];
        if (c == 'n')
            out.push_back('\n');
        else if (c == 'r')
            out.push_back('\r');
        else if (c == 't')
            out.push_back('\t');
        else if (c == 'x' && i + 2 < line.size()) {
            out.push_back(static_cast<char>(strtol(line.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 2;
        } else
            out.push_back(c);
    }
    return out;
}

/* `text` as a gzip file. */
std::string gzip(const std::string& text) {
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) abort();
    std::string out(deflateBound(&stream, text.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) abort();
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

/* `text` as a zstd frame. */
std::string zstd(const std::string& text) {
    std::string out(ZSTD_compressBound(text.size()), '\0');
    const size_t size = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
    if (ZSTD_isError(size)) abort();
    out.resize(size);
    return out;
}

/* Words of an options line: blanks separate, 'single quotes' keep them. */
std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (char c : text) {
        if (c == '\'') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word.push_back(c);
            any = true;
        }
    }
    if (any) words.push_back(word);
    return words;
}

class CaseReader {
public:
    CaseReader(const std::string& name, const std::string& text) : name_(name) {
        std::stringstream stream(text);
        std::string line;
        while (std::getline(stream, line)) lines_.push_back(line);
    }

    std::vector<Case> read() {
        std::map<std::string, std::string> files;
        std::vector<Case> cases;
        while (at_ < lines_.size()) {
            const std::string line = lines_[at_++];
            if (line.empty() || line[0] == '#') continue;
            const std::vector<std::string> words = split_words(line);
            if (words[0] == "file" && words.size() >= 2) {
                const bool escaped = std::find(words.begin(), words.end(), "escaped") != words.end();
                const bool noeol = std::find(words.begin(), words.end(), "noeol") != words.end();
                std::string kind;
                std::string text = block(escaped, &kind);
                if (noeol && !text.empty()) text.pop_back();
                if (std::find(words.begin(), words.end(), "gzip") != words.end()) text = gzip(text);
                if (std::find(words.begin(), words.end(), "zstd") != words.end()) text = zstd(text);
                files[words[1]] = text;
            } else if (words[0] == "case" && words.size() == 2) {
                cases.push_back(read_case(words[1]));
            } else {
                cases.push_back(fault(at_, "expected \"file NAME\" or \"case NAME\", found: " + line));
                break;
            }
        }
        for (Case& c : cases) c.files = files;
        return cases;
    }

private:
    Case fault(size_t line, const std::string& message) {
        Case c;
        c.file = name_;
        c.line = static_cast<int>(line);
        c.name = "malformed";
        c.fault = message;
        return c;
    }

    /* The lines up to the next "====" line; *kind gets what follows it. */
    std::string block(bool escaped, std::string* kind) {
        std::string text;
        while (at_ < lines_.size()) {
            const std::string& line = lines_[at_++];
            if (line.rfind("====", 0) == 0) {
                *kind = line.size() > 5 ? line.substr(5) : "";
                return text;
            }
            text += (escaped ? decode_escapes(line) : line) + "\n";
        }
        *kind = "<end of file>";
        return text;
    }

    Case read_case(const std::string& name) {
        Case c;
        c.file = name_;
        c.line = static_cast<int>(at_);
        c.name = name;
        std::string kind;
        while (at_ < lines_.size()) {
            const std::string line = lines_[at_++];
            const std::vector<std::string> words = split_words(line);
            if (words.empty() || line[0] == '#') continue;
            const std::string rest =
                line.size() > words[0].size() + 1 ? line.substr(words[0].size() + 1) : "";
            if (words[0] == "options") {
                c.options.assign(words.begin() + 1, words.end());
            } else if (words[0] == "stdin" &&
                       (words.size() == 2 || (words.size() == 3 && words[2] == "pipe"))) {
                c.stdin_file = words[1];
                c.stdin_piped = words.size() == 3;
            } else if (words[0] == "fifo" && words.size() == 3) {
                c.fifos.emplace_back(words[1], words[2]);
            } else if (words[0] == "noquiet" && words.size() == 1) {
                c.quiet = false;
            } else if (words[0] == "env" && words.size() == 2 && words[1].find('=') != std::string::npos) {
                const size_t equals = words[1].find('=');
                c.environment.emplace_back(words[1].substr(0, equals), words[1].substr(equals + 1));
            } else if (words[0] == "stdout" && words.size() == 2) {
                c.stdout_path = words[1];
            } else if (words[0] == "status" && words.size() == 2) {
                c.status = atoi(words[1].c_str());
            } else if (words[0] == "query") {
                c.has_query = true;
                c.query = block(false, &kind);
                while (!c.query.empty() && c.query.back() == '\n') c.query.pop_back();
                break;
            } else if (line.rfind("====", 0) == 0) {
                kind = line.size() > 5 ? line.substr(5) : "";
                break;
            } else {
                return fault(at_, "unknown line in case " + name + ": " + line);
            }
        }
        while (kind != "end") {
            const std::vector<std::string> words = split_words(kind);
            if (words.empty()) return fault(at_, "a block of case " + name + " without a kind");
            const bool escaped = words.size() > 1 && words[1] == "escaped";
            std::string next;
            const std::string text = block(escaped, &next);
            if (words[0] == "csv") {
                c.has_csv = true, c.csv = text;
            } else if (words[0] == "output") {
                c.has_output = true, c.output = text;
                c.output_contains = words.size() > 1 && words[1] == "contains";
            } else if (words[0] == "file" && words.size() >= 2) {
                c.files_after[words[1]] = text;
            } else if (words[0] == "stderr") {
                c.has_stderr = true, c.stderr_text = text;
                c.stderr_exact = words.size() > 1 && words[1] == "exact";
            } else {
                return fault(at_, "unknown block \"" + kind + "\" in case " + name);
            }
            kind = next;
        }
        return c;
    }

    std::string name_;
    std::vector<std::string> lines_;
    size_t at_ = 0;
};

std::vector<Case> load_cases() {
    std::vector<Case> cases;
    const std::string directory = SQXSUM_CASES;
    DIR* folder = opendir(directory.c_str());
    if (folder == nullptr) {
        Case c;
        c.file = directory;
        c.name = "missing";
        c.fault = "cannot open the case folder";
        return {c};
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.size() > 5 && name.substr(name.size() - 5) == ".test") names.push_back(name);
    }
    closedir(folder);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::ifstream file(directory + "/" + name, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        for (Case& c : CaseReader(name, text.str()).read()) cases.push_back(std::move(c));
    }
    return cases;
}

bool as_number(const std::string& text, double* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    *value = strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

void expect_csv(const std::string& actual_text, const std::string& expected_text) {
    const auto actual = parse_csv(actual_text);
    const auto expected = parse_csv(expected_text);
    ASSERT_EQ(actual.size(), expected.size()) << actual_text;
    for (size_t r = 0; r < expected.size(); ++r) {
        ASSERT_EQ(actual[r].size(), expected[r].size()) << "record " << r << ":\n" << actual_text;
        for (size_t c = 0; c < expected[r].size(); ++c) {
            double want, got;
            if (r > 0 && as_number(expected[r][c], &want) && as_number(actual[r][c], &got))
                EXPECT_NEAR(got, want, 1e-10 * fabs(want)) << "record " << r << " column " << c;
            else
                EXPECT_EQ(actual[r][c], expected[r][c]) << "record " << r << " column " << c;
        }
    }
}

/* Each line of `lines` occurs in `text`, in order. */
void expect_lines_in_order(const std::string& text, const std::string& lines, const char* what) {
    std::stringstream stream(lines);
    std::string line;
    size_t from = 0;
    while (std::getline(stream, line)) {
        const size_t at = text.find(line, from);
        ASSERT_NE(at, std::string::npos) << what << " lacks, in order: " << line << "\n" << text;
        from = at + line.size();
    }
}

class Golden : public ::testing::TestWithParam<Case> {};

TEST_P(Golden, Runs) {
    const Case& c = GetParam();
    SCOPED_TRACE(c.file + ":" + std::to_string(c.line) + ": case " + c.name);
    ASSERT_TRUE(c.fault.empty()) << c.fault;
    const std::string directory = fresh_directory();
    for (const auto& [name, text] : c.files) write_file(directory, name, text);
    std::vector<std::string> arguments;
    if (c.quiet) arguments.push_back("--quiet");
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    if (c.has_query) arguments.push_back(c.query);
    ProgramInput input;
    if (!c.stdin_file.empty()) {
        ASSERT_TRUE(c.files.count(c.stdin_file)) << "no file " << c.stdin_file;
        input.input = c.files.at(c.stdin_file);
        input.input_piped = c.stdin_piped;
    }
    for (const auto& [name, fed] : c.fifos) {
        ASSERT_TRUE(c.files.count(fed)) << "no file " << fed;
        input.fifos.emplace_back(name, c.files.at(fed));
    }
    input.stdout_path = c.stdout_path;
    for (const auto& [name, value] : c.environment) setenv(name.c_str(), value.c_str(), 1);
    const ProgramResult result = run_program(directory, arguments, input);
    for (const auto& [name, value] : c.environment) unsetenv(name.c_str());
    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.has_csv) {
        expect_csv(result.out, c.csv);
    }
    if (c.has_output && c.output_contains) {
        expect_lines_in_order(result.out, c.output, "standard output");
    } else if (c.has_output) {
        EXPECT_EQ(result.out, c.output);
    }
    for (const auto& [name, text] : c.files_after) {
        std::ifstream file(directory + "/" + name, std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        EXPECT_EQ(content.str(), text) << "file " << name;
    }
    if (!c.has_stderr) {
        EXPECT_EQ(result.err, "");
    } else if (c.stderr_exact) {
        EXPECT_EQ(result.err, c.stderr_text);
    } else {
        expect_lines_in_order(result.err, c.stderr_text, "standard error");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Golden, ::testing::ValuesIn(load_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name =
                                 info.param.file.substr(0, info.param.file.find('.')) + "_" + info.param.name;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

/* Sorts, remerges and distinct sets that spill beyond a tiny memory budget
 * into small blocks give the rows they give in memory; the query may also
 * come from a file. */
TEST(Settings, SmallMemoryAndBlocksGiveTheSameRows) {
    const std::string directory = fresh_directory();
    std::string text = "g,k,x\n";
    for (int i = 0; i < 6000; ++i)
        text += std::to_string((i * 7919) % 13) + "," + std::to_string(i % 37) + "," +
                std::to_string((i * 104729) % 1000) + "." + std::to_string(i % 10) + "\n";
    write_file(directory, "d.csv", text);
    const char* queries[] = {
        "SELECT g, k, x, x - mean(x) AS d FROM 'd.csv' GROUP BY g HAVING x > mean(x) ORDER BY d DESC, k",
        "SELECT g, count(DISTINCT k), mean(x), t_probability(x - 500) FROM 'd.csv' GROUP BY g",
        "SELECT x, x - mean(x) FROM 'd.csv' ORDER BY 2",
    };
    for (const char* query : queries) {
        const ProgramResult roomy = run_program(directory, {"--quiet", "--format", "csv", query});
        const ProgramResult tight = run_program(
            directory, {"--quiet", "--format", "csv", "--memory", "4K", "--block-size", "256", query});
        ASSERT_EQ(roomy.status, 0) << roomy.err;
        ASSERT_EQ(tight.status, 0) << tight.err;
        EXPECT_GT(roomy.out.size(), 100u);
        EXPECT_EQ(roomy.out, tight.out) << query;
        write_file(directory, "q.sql", std::string(query) + ";\n");
        const ProgramResult from_file = run_program(directory, {"--quiet", "--format", "csv", "-f", "q.sql"});
        EXPECT_EQ(from_file.out, roomy.out) << query;
    }
}

/* Output of many batches, formatted by worker threads, comes out in the
 * order and form of one thread's; so do rows wide enough that a batch
 * holds only a few of them. */
TEST(Settings, ThreadedOutputEqualsOneThread) {
    const std::string directory = fresh_directory();
    std::string text = "k,x,c\n";
    for (int i = 0; i < 40000; ++i)
        text += std::to_string(i) + "," + std::to_string((i * 7) % 1000) + "." + std::to_string(i % 97) +
                ",w" + std::to_string(i % 13) + "\n";
    write_file(directory, "d.csv", text);
    std::string wide = "SELECT k";
    for (int i = 0; i < 600; ++i) wide += ", x + " + std::to_string(i);
    wide += " FROM 'd.csv' WHERE k < 3000";
    for (const char* format : {"csv", "json"}) {
        for (const std::string& query : {std::string("SELECT k, x / 3, c FROM 'd.csv'"), wide}) {
            const ProgramResult one =
                run_program(directory, {"--quiet", "--threads", "1", "--format", format, query});
            const ProgramResult many =
                run_program(directory, {"--quiet", "--threads", "4", "--format", format, query});
            ASSERT_EQ(one.status, 0) << one.err;
            ASSERT_EQ(many.status, 0) << many.err;
            EXPECT_GT(one.out.size(), 40000u * 10);
            EXPECT_EQ(one.out, many.out) << format;
        }
    }
}

/* --output through a symbolic link writes the file it points to and keeps
 * the link (as for /dev/stdout). */
TEST(Settings, OutputThroughALinkKeepsTheLink) {
    const std::string directory = fresh_directory();
    write_file(directory, "d.csv", "x\n1\n2\n");
    write_file(directory, "target.csv", "old\n");
    ASSERT_EQ(symlink("target.csv", (directory + "/link.csv").c_str()), 0);
    const ProgramResult result = run_program(
        directory, {"--quiet", "--format", "csv", "--output", "link.csv", "SELECT x FROM 'd.csv'"});
    ASSERT_EQ(result.status, 0) << result.err;
    struct stat status;
    ASSERT_EQ(lstat((directory + "/link.csv").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    std::ifstream target(directory + "/target.csv");
    std::stringstream text;
    text << target.rdbuf();
    EXPECT_EQ(text.str(), "x\n1\n2\n");
}

/* Every resource request of a grouped statement with added statistics,
 * serial and in key ranges, failed in turn: the run either gives the whole
 * output or fails with status 1 and a message, never an input error. */
TEST(Settings, AddedStatisticsResourceFailuresAreFailedRuns) {
    const std::string directory = fresh_directory();
    write_file(directory, "s.csv", "g,x,c\na,1,u\nb,2,v\na,3,u\nc,4,w\nb,,v\n");
    const std::string query = "SELECT g, median(x), mode(c), quantile(x, 0.25) FROM 's.csv' GROUP BY g";
    for (const char* ranges : {"1", "3"}) {
        setenv("SQXSUM_RANGES", ranges, 1);
        const ProgramResult whole = run_program(directory, {"--quiet", "--threads", ranges, query});
        ASSERT_EQ(whole.status, 0) << whole.err;
        int failed = 0;
        for (int n = 1; n <= 120; ++n) {
            setenv("SQXSUM_FAULT_AT", std::to_string(n).c_str(), 1);
            const ProgramResult run = run_program(directory, {"--quiet", "--threads", ranges, query});
            unsetenv("SQXSUM_FAULT_AT");
            ASSERT_NE(run.status, -1) << "crashed at fault " << n << ": " << run.err;
            if (run.status == 0) {
                EXPECT_EQ(run.out, whole.out) << ranges << " ranges, fault " << n;
                continue;
            }
            ++failed;
            EXPECT_EQ(run.status, 1) << ranges << " ranges, fault " << n << ": " << run.err;
            EXPECT_NE(run.err.find("error"), std::string::npos) << run.err;
        }
        unsetenv("SQXSUM_RANGES");
        EXPECT_GT(failed, 0) << ranges << " ranges";
    }
}

/* Running out of memory or of threads while writing ends the statement
 * with a message and status 1, and the output is not completed (no JSON
 * closing bracket); the point of failure is chosen through the fault
 * injector, counting from the first output batch. */
TEST(Settings, WriterResourceFailuresEndTheStatement) {
    const std::string directory = fresh_directory();
    std::string text = "k,x\n";
    for (int i = 0; i < 200000; ++i) text += std::to_string(i) + "," + std::to_string(i % 1000) + ".5\n";
    write_file(directory, "d.csv", text);
    const std::string query = "SELECT k, x, x * 2, x * 3 FROM 'd.csv'";
    const ProgramResult whole =
        run_program(directory, {"--quiet", "--threads", "4", "--format", "json", query});
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_EQ(whole.out.substr(whole.out.size() - 3), "\n]\n");
    int failed = 0;
    for (int n = 1; n <= 400; n += 7) {
        setenv("SQXSUM_FAULT_AT", std::to_string(n).c_str(), 1);
        const ProgramResult run =
            run_program(directory, {"--quiet", "--threads", "4", "--format", "json", query});
        unsetenv("SQXSUM_FAULT_AT");
        ASSERT_NE(run.status, -1) << "crashed at fault " << n << ": " << run.err;
        if (run.status == 0) {
            EXPECT_EQ(run.out, whole.out) << "fault " << n;
            continue;
        }
        ++failed;
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(run.out.size() < 3 || run.out.substr(run.out.size() - 3) != "\n]\n") << "fault " << n;
        EXPECT_NE(run.err.find("error"), std::string::npos) << run.err;
    }
    EXPECT_GT(failed, 0);
}

}  // namespace
