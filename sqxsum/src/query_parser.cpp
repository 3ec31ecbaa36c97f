/* query_parser - lexer and recursive-descent parser of the query language
 * (grammar in query.h), and the formatting of query errors.
 *
 * Precedence, lowest first: OR; AND; NOT; comparisons and IS [NOT]
 * MISSING; + and -; * and /; unary minus and plus.  A parenthesis that
 * opens with SELECT is a scalar subquery.  The missing literals are a '.'
 * standing alone, optionally followed by one capital letter A to Z ('.A');
 * a '.' right after a name is the qualifier dot instead (t.x).
 */
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "csv_input.h"
#include "number_text.h"
#include "query.h"
#include "extra_statistics.h"
#include "expression.h"
#include "statistics.h"

namespace sqxsum {

namespace {

// Folds only the ASCII letters A to Z, by adding 32, so the result does not depend on the locale
// and bytes of other alphabets pass unchanged. Keyword tests compare against this form.
std::string lower(const std::string& text) {
    std::string result = text;
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return result;
}

// Keywords have no token of their own: they arrive as NAME and the parser decides by context,
// which is how limit can be both a clause and a column name. A QUOTED_NAME is never compared with
// a keyword, so "order" in double quotes is an ordinary name.
enum class Token {
    END,
    NAME,        /* identifier or keyword: text */
    QUOTED_NAME, /* "..." : text */
    NUMBER,      /* number_bits */
    STRING,      /* '...' : text */
    MISSING,     /* . or .A : number_bits */
    SYMBOL       /* text: one of ( ) , ; * + - / = <> != < <= > >= . */
};

// For quoted tokens text holds the content with the quotes removed and doubled quotes reduced, so
// its length differs from end - begin: 'it''s' covers 7 bytes of the query but has a text of 4.
// Use begin and end, not text, to quote the query.
struct Lexeme {
    Token token = Token::END;
    std::string text;
    uint64_t number_bits = 0;
    size_t begin = 0;
    size_t end = 0;
};

// A word added here can no longer serve as a bare column name or alias, and a '.' after it starts
// a missing literal instead of a qualified name. Entries must be lowercase, and the null pointer
// at the end stops the search in reserved.
const char* const RESERVED[] = {"select", "from", "where",   "group", "by",      "having", "order",
                                "asc",    "desc", "as",      "and",   "or",      "not",    "distinct",
                                "is",     "null", "missing", "in",    "between", "like",   "case",
                                "when",   "then", "else",    "end",   "cast",    nullptr};

// Expects text that has already been through lower; a name in capitals would not match.
bool reserved(const std::string& lowered) {
    for (const char* const* word = RESERVED; *word != nullptr; ++word)
        if (lowered == *word) return true;
    return false;
}

/* LIMIT and OFFSET end a query but stay usable as column names (a file
 * may well have a column called offset): only where a name could be an
 * implicit alias do they count as keywords. */
bool ends_query(const std::string& lowered) { return lowered == "limit" || lowered == "offset"; }

// Turns the whole text into lexemes before any parsing starts. The output ends with exactly one
// END lexeme when run succeeds, and the parser relies on that lexeme as a stop.
class Lexer {
public:
    explicit Lexer(const std::string& text) : text_(text) {}

    /* Reads every token; false with *error on a lexical fault. */
    bool run(std::vector<Lexeme>* out, QueryError* error) {
        size_t i = 0;
        const size_t n = text_.size();
        bool after_name = false; /* the previous token was a name: '.' qualifies */
        while (true) {
            // Loops because a comment may be followed by more blanks and another comment. Two
            // minus signs start a comment even in arithmetic: 1--1 reads as the number 1 and a
            // comment, while 1 - -1 is a subtraction.
            for (;;) { /* blanks and -- comments */
                while (i < n && isspace(static_cast<unsigned char>(text_[i]))) ++i;
                if (i + 1 < n && text_[i] == '-' && text_[i + 1] == '-') {
                    while (i < n && text_[i] != '\n') ++i;
                    continue;
                }
                break;
            }
            Lexeme lexeme;
            lexeme.begin = i;
            // The END lexeme is empty and sits at the end of the text. It gives the parser
            // something to look at after the last real token, so current() needs no bounds check.
            if (i >= n) {
                lexeme.token = Token::END;
                lexeme.end = i;
                out->push_back(lexeme);
                return true;
            }
            const char c = text_[i];
            // The casts to unsigned char matter: a byte above 127 may be negative as a char, and
            // passing a negative value other than EOF to the ctype functions is undefined.
            if (isalpha(static_cast<unsigned char>(c)) || c == '_') {
                size_t j = i + 1;
                while (j < n && (isalnum(static_cast<unsigned char>(text_[j])) || text_[j] == '_')) ++j;
                lexeme.token = Token::NAME;
                lexeme.text = text_.substr(i, j - i);
                i = j;
            } else if (c == '"' || c == '\'') {
                size_t j = i + 1;
                std::string value;
                bool closed = false;
                while (j < n) {
                    // A doubled quote of the kind that opened the token stands for one such quote;
                    // the other kind needs no doubling. Line breaks and -- inside quotes are plain
                    // content, because this loop consumes them before the comment test can see
                    // them.
                    if (text_[j] == c) {
                        if (j + 1 < n && text_[j + 1] == c) {
                            value.push_back(c);
                            j += 2;
                            continue;
                        }
                        closed = true;
                        ++j;
                        break;
                    }
                    value.push_back(text_[j++]);
                }
                if (!closed) {
                    error->message = c == '"' ? "unterminated quoted name (the closing \" is missing)"
                                              : "unterminated string (the closing ' is missing)";
                    // The range runs from the opening quote to the end of the text;
                    // describe_query_error later cuts the carets at the end of the line where the
                    // quote opened.
                    error->begin = i;
                    error->end = n;
                    return false;
                }
                // An empty name cannot be allowed, since "" means "none" for aliases, qualifiers
                // and source names in the tree. An empty string literal is fine.
                if (c == '"' && value.empty()) {
                    error->message = "empty quoted name";
                    error->begin = i;
                    error->end = j;
                    return false;
                }
                lexeme.token = c == '"' ? Token::QUOTED_NAME : Token::STRING;
                lexeme.text = value;
                i = j;
            } else if (isdigit(static_cast<unsigned char>(c)) ||
                       (c == '.' && i + 1 < n && isdigit(static_cast<unsigned char>(text_[i + 1])))) {
                size_t j = i;
                while (j < n && isdigit(static_cast<unsigned char>(text_[j]))) ++j;
                if (j < n && text_[j] == '.') {
                    ++j;
                    while (j < n && isdigit(static_cast<unsigned char>(text_[j]))) ++j;
                }
                if (j < n && (text_[j] == 'e' || text_[j] == 'E')) {
                    // The exponent is taken only when a digit follows the e and its optional sign.
                    // In 1.5e3 j moves past the 3; in 1e+ it stays on the e, and the check below
                    // then reports a malformed number.
                    size_t k = j + 1;
                    if (k < n && (text_[k] == '+' || text_[k] == '-')) ++k;
                    if (k < n && isdigit(static_cast<unsigned char>(text_[k]))) {
                        while (k < n && isdigit(static_cast<unsigned char>(text_[k]))) ++k;
                        j = k;
                    }
                }
                // A letter directly after the digits is an error instead of a new token, so 2x is
                // not read as the number 2 with the alias x. The range includes the offending
                // character.
                if (j < n && (isalpha(static_cast<unsigned char>(text_[j])) || text_[j] == '_')) {
                    error->message = "malformed number";
                    error->begin = i;
                    error->end = j + 1;
                    return false;
                }
                uint64_t bits = 0;
                const NumberResult kind = parse_numeric_field(text_.data() + i, j - i, &bits);
                if (kind != NumberResult::NUMBER) {
                    error->message = kind == NumberResult::OUT_OF_RANGE
                                         ? "number outside the range of a double"
                                         : "malformed number";
                    error->begin = i;
                    error->end = j;
                    return false;
                }
                lexeme.token = Token::NUMBER;
                lexeme.number_bits = bits;
                lexeme.text = text_.substr(i, j - i);
                i = j;
            } else if (c == '.' && !after_name) {
                size_t j = i + 1;
                uint64_t bits = MISSING_VALUE_BITS;
                // The letter counts only when no further name character follows. '.A' is one
                // literal, while '.AB' yields a plain '.' and then the name AB.
                if (j < n && text_[j] >= 'A' && text_[j] <= 'Z' &&
                    !(j + 1 < n &&
                      (isalnum(static_cast<unsigned char>(text_[j + 1])) || text_[j + 1] == '_'))) {
                    bits = missing_bits(static_cast<uint8_t>(text_[j]));
                    ++j;
                }
                lexeme.token = Token::MISSING;
                lexeme.number_bits = bits;
                lexeme.text = text_.substr(i, j - i);
                i = j;
            } else {
                // Two-character symbols are tried first, otherwise <= would come out as < and =.
                // At the last byte of the text compare sees a single character, which equals none
                // of them, so no bounds check is needed.
                static const char* const TWO[] = {"<>", "!=", "<=", ">=", "||", nullptr};
                lexeme.token = Token::SYMBOL;
                for (const char* const* two = TWO; *two != nullptr; ++two) {
                    if (text_.compare(i, 2, *two) == 0) {
                        lexeme.text = *two;
                        break;
                    }
                }
                if (lexeme.text.empty()) {
                    // strchr also finds the terminating null of its list, so a null byte in the
                    // query would pass as a symbol without the second test. A single | is rejected
                    // here, as it is only valid doubled.
                    if (strchr("(),;*+-/=<>.", c) == nullptr || c == '\0') {
                        error->message = std::string("unexpected character '") + c + "'";
                        error->begin = i;
                        error->end = i + 1;
                        return false;
                    }
                    lexeme.text = std::string(1, c);
                }
                i += lexeme.text.size();
            }
            lexeme.end = i;
            /* A keyword is never a source name: after SELECT, WHERE, AND,
             * NOT and the like, '.' starts a missing literal. */
            after_name = (lexeme.token == Token::NAME && !reserved(lower(lexeme.text))) ||
                         lexeme.token == Token::QUOTED_NAME;
            out->push_back(lexeme);
        }
    }

private:
    const std::string& text_;
};

// Walks the lexemes with one cursor, at_. Each parse method starts with at_ on its first token and
// leaves it just after the last one it used; a null result means that the error has been set, and
// callers pass the null up without adding a message. The nodes belong to the unique_ptr that is
// returned, so a failure frees the partial tree.
class Parser {
public:
    Parser(const std::string& text, std::vector<Lexeme> lexemes)
        : text_(text), lexemes_(std::move(lexemes)) {}

    // error_ must be set before parse_select, because fail writes through it. parse_select simply
    // stops at the first token it has no use for, so the test for END here is what rejects
    // trailing text such as a second statement.
    std::unique_ptr<Select> statement(QueryError* error) {
        error_ = error;
        std::unique_ptr<Select> select = parse_select();
        if (!select) return nullptr;
        if (symbol(";")) ++at_;
        if (current().token != Token::END)
            return fail("unexpected " + describe(current()) + " after the statement");
        return select;
    }

private:
    // Stays in range as long as at_ is advanced only after a token other than END was recognised.
    // Keep to that when adding a ++at_, or the index runs past the vector.
    const Lexeme& current() const { return lexemes_[at_]; }
    const Lexeme& previous() const { return lexemes_[at_ > 0 ? at_ - 1 : 0]; }
    // word must be given in lowercase, since only the token's text is folded.
    bool keyword(const char* word) const {
        return current().token == Token::NAME && lower(current().text) == word;
    }
    // The token kind is compared as well as the text, so the string literal '(' is not mistaken
    // for a parenthesis.
    bool symbol(const char* text) const { return current().token == Token::SYMBOL && current().text == text; }

    std::string describe(const Lexeme& lexeme) const {
        switch (lexeme.token) {
        case Token::END:
            return "end of the query";
        case Token::NAME:
            return reserved(lower(lexeme.text)) ? "keyword " + lexeme.text : "name \"" + lexeme.text + "\"";
        case Token::QUOTED_NAME:
            return "name \"" + lexeme.text + "\"";
        case Token::NUMBER:
            return "number " + lexeme.text;
        case Token::STRING:
            return "string '" + lexeme.text + "'";
        case Token::MISSING:
            return "missing value " + lexeme.text;
        case Token::SYMBOL:
            return "'" + lexeme.text + "'";
        }
        return "token";
    }

    // Only the first message is kept: it comes from the deepest method, which knows most about the
    // fault, and later calls on the way out leave it alone. The range is the current token, so at_
    // must still be on the culprit. At END, whose range is empty, it is widened to one byte. T
    // only selects the type of the null pointer returned.
    template <class T = Select>
    std::unique_ptr<T> fail(const std::string& message) {
        if (error_->message.empty()) {
            error_->message = message;
            error_->begin = current().begin;
            error_->end = current().end > current().begin ? current().end : current().begin + 1;
        }
        return nullptr;
    }
    std::unique_ptr<Expr> fail_expr(const std::string& message) { return fail<Expr>(message); }

    // Advances past the word on a match; otherwise at_ stays and the error is set. context
    // completes the sentence, as in: expected BY after GROUP, found name "x".
    bool expect_keyword(const char* word, const char* context) {
        if (keyword(word)) {
            ++at_;
            return true;
        }
        std::string upper = word;
        for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        fail(std::string("expected ") + upper + " " + context + ", found " + describe(current()));
        return false;
    }
    bool expect_symbol(const char* text, const char* context) {
        if (symbol(text)) {
            ++at_;
            return true;
        }
        fail(std::string("expected '") + text + "' " + context + ", found " + describe(current()));
        return false;
    }

    /* A name that is not a keyword (or any quoted name). */
    bool plain_name(std::string* name) {
        // limit and offset are accepted here because they are not reserved, so callers looking for
        // an implicit alias must test ends_query first. When false is returned, at_ and *name are
        // unchanged and no error is set.
        if (current().token == Token::QUOTED_NAME ||
            (current().token == Token::NAME && !reserved(lower(current().text)))) {
            *name = current().text;
            ++at_;
            return true;
        }
        return false;
    }

    // Serves both the outer statement and every subquery, and therefore checks nothing after its
    // last clause: statement wants ';' or END there, parse_primary a closing parenthesis. The
    // clauses are tested once each in a fixed order, so one that is out of place is left unread
    // and reported by that caller.
    std::unique_ptr<Select> parse_select() {
        auto select = std::make_unique<Select>();
        select->begin = current().begin;
        if (!expect_keyword("select", "at the start of the statement")) return nullptr;
        do {
            SelectItem item;
            item.begin = current().begin;
            // The star is handled before parse_expr, which would reject it as an operator without
            // a left side. It may stand beside other items, as in SELECT *, a + b, but takes no
            // alias.
            if (symbol("*")) {
                /* every column of the file, expanded by the planner */
                item.expr = node(Expr::Kind::STAR, current().begin);
                ++at_;
                close(item.expr.get());
                item.end = previous().end;
                item.name = "*";
                select->items.push_back(std::move(item));
                if (!symbol(",")) break;
                ++at_;
                continue;
            }
            item.expr = parse_expr();
            if (!item.expr) return nullptr;
            item.end = previous().end;
            // The default name is the item's text exactly as written, so "a + b" keeps its blanks.
            // An alias replaces it, and an unqualified column uses its bare name without quotes;
            // t.x remains "t.x".
            item.name = text_.substr(item.begin, item.end - item.begin);
            if (keyword("as")) {
                ++at_;
                if (!plain_name(&item.alias))
                    return fail("expected a name after AS, found " + describe(current()));
            } else if (current().token == Token::QUOTED_NAME ||
                       (current().token == Token::NAME && !reserved(lower(current().text)) &&
                        !ends_query(lower(current().text)))) {
                plain_name(&item.alias);
            }
            if (!item.alias.empty())
                item.name = item.alias;
            else if (item.expr->kind == Expr::Kind::COLUMN && item.expr->qualifier.empty())
                item.name = item.expr->text;
            select->items.push_back(std::move(item));
            if (!symbol(",")) break;
            ++at_;
        } while (true);
        if (!expect_keyword("from", "after the select list")) return nullptr;
        // Tested ahead of the loop only to give the first file a fuller message; the same test
        // inside the loop then concerns the files after a comma.
        if (current().token != Token::STRING)
            return fail(
                "expected a quoted file name after FROM (for example 'data.csv', or '-' for standard input), "
                "found " +
                describe(current()));
        select->source_begin = current().begin;
        while (true) {
            if (current().token != Token::STRING)
                return fail("expected a quoted file name after ',' in FROM, found " + describe(current()));
            if (!add_source(current().text, select.get())) return nullptr;
            select->source_end = current().end;
            ++at_;
            if (!symbol(",")) break;
            ++at_;
        }
        // front() needs a non-empty list, so add_source must have added at least one path whenever
        // it returns true.
        select->source_path = select->source_paths.front();
        if (keyword("as")) {
            ++at_;
            if (!plain_name(&select->source_name))
                return fail("expected a name after AS, found " + describe(current()));
        } else if (!(current().token == Token::NAME && ends_query(lower(current().text)))) {
            // The result is ignored because the name is optional. The guard above keeps FROM
            // 'f.csv' LIMIT 5 from naming the source "LIMIT"; after an explicit AS the word is
            // accepted as a name.
            plain_name(&select->source_name);
        }
        if (keyword("where")) {
            ++at_;
            select->where = parse_expr();
            if (!select->where) return nullptr;
        }
        if (keyword("group")) {
            ++at_;
            if (!expect_keyword("by", "after GROUP")) return nullptr;
            do {
                GroupColumn column;
                column.begin = current().begin;
                auto key = parse_expr();
                if (!key) return nullptr;
                // A column, qualified or not, is split into its name parts and its node is
                // dropped; anything else keeps the node in expr with an empty name. A number is
                // stored as an expression here, unlike in ORDER BY, where it is a position.
                if (key->kind == Expr::Kind::COLUMN) {
                    column.name = key->text;
                    column.qualifier = key->qualifier;
                } else {
                    column.expr = std::move(key);
                }
                column.end = previous().end;
                select->group_by.push_back(std::move(column));
                if (!symbol(",")) break;
                ++at_;
            } while (true);
        }
        if (keyword("having")) {
            ++at_;
            select->having = parse_expr();
            if (!select->having) return nullptr;
        }
        if (keyword("order")) {
            ++at_;
            if (!expect_keyword("by", "after ORDER")) return nullptr;
            do {
                OrderItem item;
                item.begin = current().begin;
                if (current().token == Token::NUMBER) {
                    // number_bits holds the bit pattern of a double, and memcpy reads it back
                    // without breaking the aliasing rules.
                    double value;
                    memcpy(&value, &current().number_bits, sizeof value);
                    // The range is tested first so that the cast to int32_t on the next line is
                    // defined; 2.5 becomes 2 and is refused as not whole. 100000 is only a coarse
                    // bound, because the real number of output columns is not known until the
                    // planner has expanded any *.
                    if (!(value >= 1 && value <= 100000) ||
                        value != static_cast<double>(static_cast<int32_t>(value)))
                        return fail(
                            "ORDER BY position must be a whole number from 1 to the number of output "
                            "columns");
                    item.position = static_cast<int32_t>(value);
                    ++at_;
                } else {
                    // Tries a plain name first and goes back if more follows. In ORDER BY x DESC
                    // the name stands alone and is kept; in ORDER BY x + 1 or t.x the next token
                    // is + or a dot, so at_ returns to start and the whole is parsed as an
                    // expression.
                    const size_t start = at_;
                    const bool named = plain_name(&item.name);
                    const bool alone =
                        named && (symbol(",") || symbol(";") || symbol(")") || keyword("asc") ||
                                  keyword("desc") || keyword("limit") || current().token == Token::END);
                    if (!alone) {
                        /* an expression, to be matched with an item */
                        at_ = start;
                        item.name.clear();
                        item.expr = parse_expr();
                        if (!item.expr) return nullptr;
                    }
                }
                // Taken before ASC or DESC is read, so the range covers the sort key alone.
                item.end = previous().end;
                if (keyword("asc")) {
                    ++at_;
                } else if (keyword("desc")) {
                    item.descending = true;
                    ++at_;
                }
                select->order_by.push_back(std::move(item));
                if (!symbol(",")) break;
                ++at_;
            } while (true);
        }
        if (keyword("limit")) {
            ++at_;
            if (!row_count(&select->limit, "LIMIT")) return nullptr;
            // OFFSET is looked for only inside the LIMIT branch, so it cannot be used without
            // LIMIT.
            if (keyword("offset")) {
                ++at_;
                if (!row_count(&select->offset, "OFFSET")) return nullptr;
            }
        }
        select->end = previous().end;
        return select;
    }

    /* A whole number of rows after LIMIT or OFFSET. */
    bool row_count(int64_t* count, const char* clause) {
        // The starting value -1 fails the range test, so a token that is not a number gets the
        // same message as a bad count. A sign is a separate symbol, which also rules out LIMIT -1.
        double value = -1;
        if (current().token == Token::NUMBER) memcpy(&value, &current().number_bits, sizeof value);
        // The upper bound is 2 to the 53rd, up to which a double represents every whole number
        // exactly; it also keeps the cast to int64_t defined. 1e3 is accepted as 1000, 1.5 is not.
        if (!(value >= 0 && value <= 9007199254740992.0) ||
            value != static_cast<double>(static_cast<int64_t>(value))) {
            fail(std::string(clause) + " needs a whole number of rows (0 or more), found " +
                 describe(current()));
            return false;
        }
        *count = static_cast<int64_t>(value);
        ++at_;
        return true;
    }

    /* Adds a FROM file; a name with * ? or [ that is not itself a file is
     * a pattern, replaced by the files it matches in byte order of their
     * paths. */
    bool add_source(const std::string& path, Select* select) {
        struct stat status;
        // A path without wildcard characters is stored with no check that it exists. With them,
        // stat is asked first, so that a real file called a[1].csv can be named literally.
        if (path.find_first_of("*?[") == std::string::npos || stat(path.c_str(), &status) == 0) {
            select->source_paths.push_back(path);
            return true;
        }
        std::string error;
        std::vector<std::string> found;
        if (!expand_csv_glob(path, &found, &error)) {
            // The error points at the file name, because parse_select advances at_ only after this
            // method has returned.
            fail(error);
            return false;
        }
        // Matches are appended behind the files already listed, so the order of FROM is kept
        // between patterns. Duplicates are not removed: a file matched by two patterns appears
        // twice.
        select->source_paths.insert(select->source_paths.end(), found.begin(), found.end());
        return true;
    }

    // The new node has an end of 0 until close is called on it, and a height of 1 until measured
    // sets it. Leaves need only close; nodes with operands need both.
    std::unique_ptr<Expr> node(Expr::Kind kind, size_t begin) {
        auto expr = std::make_unique<Expr>();
        expr->kind = kind;
        expr->begin = begin;
        return expr;
    }
    // Uses the last token consumed, so it must come after the final ++at_ of the construct and
    // before anything further is read.
    void close(Expr* expr) { expr->end = previous().end; }

    /* Counts the parser's recursion: a parenthesis, a function argument, a
     * subquery, a NOT or a sign each go one level deeper. */
    class Nesting {
    public:
        // The level is counted even when ok then fails, and the destructor takes it back on every
        // way out, so the early returns of the parse methods cannot leave the count wrong.
        explicit Nesting(Parser* parser) : parser_(parser) { ++parser_->nesting_; }
        ~Nesting() { --parser_->nesting_; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;
        /* False, with the error set, beyond QUERY_MAX_NESTING levels. */
        bool ok() {
            if (parser_->nesting_ <= QUERY_MAX_NESTING) return true;
            parser_->fail(too_deep());
            return false;
        }

    private:
        Parser* parser_;
    };

    static std::string too_deep() {
        return "the expression is nested more than " + std::to_string(QUERY_MAX_NESTING) + " levels deep";
    }

    /* Sets expr's height from its operands; null (with the error set) when
     * the tree grows beyond QUERY_MAX_NESTING levels, which a long chain
     * such as x+x+...+x does without any parenthesis. */
    std::unique_ptr<Expr> measured(std::unique_ptr<Expr> expr) {
        // Operands were measured when they were built, so looking at the direct ones is enough. In
        // a + b * c the leaves have height 1, the product 2 and the sum 3. A sum of n plain terms
        // leans left and has height n, so 1000 terms pass and 1001 fail.
        int32_t height = 0;
        for (const auto& operand : expr->operands) height = std::max(height, operand->height);
        expr->height = height + 1;
        if (expr->height > QUERY_MAX_NESTING) return fail_expr(too_deep());
        return expr;
    }

    // The entry for every complete expression: select items, conditions, arguments, parentheses.
    // Recursion that does not come through here, such as NOT NOT x or a run of signs, has to open
    // a Nesting of its own.
    std::unique_ptr<Expr> parse_expr() {
        Nesting nesting(this);
        if (!nesting.ok()) return nullptr;
        return parse_or();
    }

    // Call it right after the right operand was parsed, since close takes the end from the last
    // token. left->begin is read before left is moved away. May return null when the tree gets too
    // high.
    std::unique_ptr<Expr> binary(BinaryOperator op, std::unique_ptr<Expr> left, std::unique_ptr<Expr> right) {
        auto expr = node(Expr::Kind::BINARY, left->begin);
        expr->op = op;
        expr->operands.push_back(std::move(left));
        expr->operands.push_back(std::move(right));
        close(expr.get());
        return measured(std::move(expr));
    }

    // Operators of one level are gathered in a loop and lean left: a OR b OR c becomes (a OR b) OR
    // c. The loop tests left each time because binary returns null once the height limit is
    // passed. parse_and, parse_additive and parse_term follow the same scheme.
    std::unique_ptr<Expr> parse_or() {
        auto left = parse_and();
        while (left && keyword("or")) {
            ++at_;
            auto right = parse_and();
            if (!right) return nullptr;
            left = binary(BinaryOperator::OR, std::move(left), std::move(right));
        }
        return left;
    }

    std::unique_ptr<Expr> parse_and() {
        auto left = parse_not();
        while (left && keyword("and")) {
            ++at_;
            auto right = parse_not();
            if (!right) return nullptr;
            left = binary(BinaryOperator::AND, std::move(left), std::move(right));
        }
        return left;
    }

    // Calls itself for the operand, so NOT NOT x works, and otherwise drops to comparisons. NOT a
    // = b AND c therefore groups as (NOT (a = b)) AND c.
    std::unique_ptr<Expr> parse_not() {
        if (keyword("not")) {
            Nesting nesting(this);
            if (!nesting.ok()) return nullptr;
            const size_t begin = current().begin;
            ++at_;
            auto operand = parse_not();
            if (!operand) return nullptr;
            auto expr = node(Expr::Kind::NOT, begin);
            expr->operands.push_back(std::move(operand));
            close(expr.get());
            return measured(std::move(expr));
        }
        return parse_comparison();
    }

    // Takes at most one comparison, IN, BETWEEN, LIKE or IS after its left side. The sides are
    // additive expressions, so AND, OR or NOT inside them needs parentheses.
    std::unique_ptr<Expr> parse_comparison() {
        auto left = parse_additive();
        if (!left) return nullptr;
        static const struct {
            const char* text;
            BinaryOperator op;
        } COMPARISONS[] = {{"=", BinaryOperator::EQUAL},         {"<>", BinaryOperator::NOT_EQUAL},
                           {"!=", BinaryOperator::NOT_EQUAL},    {"<", BinaryOperator::LESS},
                           {"<=", BinaryOperator::LESS_EQUAL},   {">", BinaryOperator::GREATER},
                           {">=", BinaryOperator::GREATER_EQUAL}};
        for (const auto& comparison : COMPARISONS) {
            if (symbol(comparison.text)) {
                ++at_;
                auto right = parse_additive();
                if (!right) return nullptr;
                auto expr = binary(comparison.op, std::move(left), std::move(right));
                if (!expr) return nullptr;
                // Without this check a < b < c would end after a < b, and the user would only see
                // an unexpected '<' reported from further out.
                for (const auto& again : COMPARISONS)
                    if (symbol(again.text))
                        return fail_expr("comparisons do not chain: use AND (a < b AND b < c)");
                return expr;
            }
        }
        // Looks one token ahead before consuming NOT, so that a NOT in any other place remains
        // unread and is reported by the caller. Once negated is true, one of the three branches
        // below is certain to be taken.
        const bool negated =
            keyword("not") && at_ + 1 < lexemes_.size() && lexemes_[at_ + 1].token == Token::NAME &&
            (lower(lexemes_[at_ + 1].text) == "in" || lower(lexemes_[at_ + 1].text) == "between" ||
             lower(lexemes_[at_ + 1].text) == "like");
        if (negated) ++at_;
        if (keyword("in")) return parse_in(std::move(left), negated);
        if (keyword("between")) return parse_between(std::move(left), negated);
        if (keyword("like")) {
            ++at_;
            auto pattern = parse_additive();
            if (!pattern) return nullptr;
            auto expr = node(Expr::Kind::FUNCTION, left->begin);
            expr->function = SQL_FUNCTION_LIKE;
            expr->operands.push_back(std::move(left));
            expr->operands.push_back(std::move(pattern));
            close(expr.get());
            expr = measured(std::move(expr));
            // x NOT LIKE p is built as a NOT node around the LIKE call, so negated is not set on a
            // FUNCTION node. The wrapper adds a level, hence the second call of measured.
            if (!expr || !negated) return expr;
            auto inverse = node(Expr::Kind::NOT, expr->begin);
            inverse->operands.push_back(std::move(expr));
            close(inverse.get());
            return measured(std::move(inverse));
        }
        if (keyword("is")) {
            ++at_;
            auto expr = node(Expr::Kind::IS_MISSING, left->begin);
            if (keyword("not")) {
                expr->negated = true;
                ++at_;
            }
            if (!keyword("missing") && !keyword("null"))
                return fail_expr("expected MISSING or NULL after IS, found " + describe(current()));
            ++at_;
            expr->operands.push_back(std::move(left));
            close(expr.get());
            return measured(std::move(expr));
        }
        return left;
    }

    /* x [NOT] IN (a, b, ...) */
    std::unique_ptr<Expr> parse_in(std::unique_ptr<Expr> left, bool negated) {
        // Skips the IN the caller has seen. Each value is a full expression, so an empty list
        // fails in parse_expr, and IN (SELECT ...) is refused because SELECT cannot start an
        // expression; in a second pair of parentheses it is a scalar subquery and one value of the
        // list.
        ++at_;
        if (!expect_symbol("(", "after IN")) return nullptr;
        auto expr = node(Expr::Kind::IN_LIST, left->begin);
        expr->negated = negated;
        expr->operands.push_back(std::move(left));
        do {
            auto value = parse_expr();
            if (!value) return nullptr;
            expr->operands.push_back(std::move(value));
            if (!symbol(",")) break;
            ++at_;
        } while (true);
        if (!expect_symbol(")", "to close the IN list")) return nullptr;
        close(expr.get());
        return measured(std::move(expr));
    }

    /* x [NOT] BETWEEN a AND b */
    std::unique_ptr<Expr> parse_between(std::unique_ptr<Expr> left, bool negated) {
        ++at_;
        auto expr = node(Expr::Kind::BETWEEN, left->begin);
        expr->negated = negated;
        expr->operands.push_back(std::move(left));
        // The bounds stop below AND, otherwise the low bound would swallow the word that separates
        // them. x BETWEEN 1 AND 5 AND y thus groups as (x BETWEEN 1 AND 5) AND y.
        auto low = parse_additive();
        if (!low) return nullptr;
        if (!expect_keyword("and", "between the bounds of BETWEEN")) return nullptr;
        auto high = parse_additive();
        if (!high) return nullptr;
        expr->operands.push_back(std::move(low));
        expr->operands.push_back(std::move(high));
        close(expr.get());
        return measured(std::move(expr));
    }

    std::unique_ptr<Expr> parse_additive() {
        auto left = parse_term();
        // || has the same precedence as + and -, so a || b + c groups as (a || b) + c. It becomes
        // a FUNCTION node because BinaryOperator has no code for it.
        while (left && (symbol("+") || symbol("-") || symbol("||"))) {
            if (symbol("||")) {
                ++at_;
                auto right = parse_term();
                if (!right) return nullptr;
                auto expr = node(Expr::Kind::FUNCTION, left->begin);
                expr->function = SQL_FUNCTION_CONCAT;
                expr->operands.push_back(std::move(left));
                expr->operands.push_back(std::move(right));
                close(expr.get());
                left = measured(std::move(expr));
                continue;
            }
            const BinaryOperator op = current().text == "+" ? BinaryOperator::ADD : BinaryOperator::SUBTRACT;
            ++at_;
            auto right = parse_term();
            if (!right) return nullptr;
            left = binary(op, std::move(left), std::move(right));
        }
        return left;
    }

    std::unique_ptr<Expr> parse_term() {
        auto left = parse_unary();
        while (left && (symbol("*") || symbol("/"))) {
            const BinaryOperator op =
                current().text == "*" ? BinaryOperator::MULTIPLY : BinaryOperator::DIVIDE;
            ++at_;
            auto right = parse_unary();
            if (!right) return nullptr;
            left = binary(op, std::move(left), std::move(right));
        }
        return left;
    }

    // Binds tighter than * and /, so -a * b is (-a) * b. A plus sign creates no node and only
    // moves the start of its operand's range; a minus creates a NEGATE node even before a number.
    std::unique_ptr<Expr> parse_unary() {
        if (symbol("-") || symbol("+")) {
            Nesting nesting(this);
            if (!nesting.ok()) return nullptr;
            const bool minus = current().text == "-";
            const size_t begin = current().begin;
            ++at_;
            auto operand = parse_unary();
            if (!operand) return nullptr;
            if (!minus) {
                operand->begin = begin;
                return operand;
            }
            auto expr = node(Expr::Kind::NEGATE, begin);
            expr->operands.push_back(std::move(operand));
            close(expr.get());
            return measured(std::move(expr));
        }
        return parse_primary();
    }

    std::unique_ptr<Expr> parse_primary() {
        // This reference stays valid while at_ moves on, because lexemes_ is not changed after
        // construction. lexeme therefore remains the first token of the construct although
        // current() is already further.
        const Lexeme& lexeme = current();
        const size_t begin = lexeme.begin;
        switch (lexeme.token) {
        case Token::NUMBER:
        case Token::MISSING: {
            auto expr = node(Expr::Kind::NUMBER, begin);
            expr->number_bits = lexeme.number_bits;
            ++at_;
            close(expr.get());
            return expr;
        }
        case Token::STRING: {
            auto expr = node(Expr::Kind::STRING, begin);
            expr->text = lexeme.text;
            ++at_;
            close(expr.get());
            return expr;
        }
        case Token::SYMBOL:
            if (lexeme.text == "(") {
                ++at_;
                if (keyword("select")) {
                    // Checked before the recursion begins. The count is put back as soon as
                    // parse_select returns, before its result is tested, so that a failure leaves
                    // it balanced too.
                    if (subqueries_open_ >= QUERY_MAX_SUBQUERIES_NESTED)
                        return fail_expr("subqueries are nested more than " +
                                         std::to_string(QUERY_MAX_SUBQUERIES_NESTED) + " levels deep");
                    auto expr = node(Expr::Kind::SUBQUERY, begin);
                    ++subqueries_open_;
                    expr->subquery = parse_select();
                    --subqueries_open_;
                    if (!expr->subquery) return nullptr;
                    if (!expect_symbol(")", "to close the subquery")) return nullptr;
                    close(expr.get());
                    return expr;
                }
                auto inner = parse_expr();
                if (!inner) return nullptr;
                if (!expect_symbol(")", "to close the parenthesis")) return nullptr;
                // Parentheses leave no node; the inner node's range just grows to include them.
                // That way messages and default names show (a + b) complete, and an operator that
                // follows starts its own range at the parenthesis.
                inner->begin = begin;
                inner->end = previous().end;
                return inner;
            }
            return fail_expr("expected an expression, found " + describe(lexeme));
        case Token::NAME:
        case Token::QUOTED_NAME:
            break;
        case Token::END:
            return fail_expr("expected an expression, found the end of the query");
        }
        // Both words are reserved, so they must be tried before the check below that rejects
        // keywords.
        if (keyword("case")) return parse_case();
        if (keyword("cast")) return parse_cast();
        if (lexeme.token == Token::NAME && reserved(lower(lexeme.text)))
            return fail_expr("expected an expression, found " + describe(lexeme));
        const std::string name = lexeme.text;
        ++at_;
        // Only an unquoted name can be a call, and only with a parenthesis next: sum alone is a
        // column, and "sum" in quotes is one as well.
        if (lexeme.token == Token::NAME && symbol("(")) return parse_call(name, begin);
        auto expr = node(Expr::Kind::COLUMN, begin);
        expr->text = name;
        if (symbol(".")) {
            ++at_;
            // The first name turned out to be the source: for t.x text was "t" until now, which
            // moves to qualifier while plain_name overwrites text with "x".
            expr->qualifier = name;
            if (!plain_name(&expr->text))
                return fail_expr("expected a column name after '.', found " + describe(current()));
        }
        close(expr.get());
        return expr;
    }

    /* CASE WHEN condition THEN value ... [ELSE value] END */
    std::unique_ptr<Expr> parse_case() {
        Nesting nesting(this);
        if (!nesting.ok()) return nullptr;
        auto expr = node(Expr::Kind::CASE, current().begin);
        ++at_;
        if (!keyword("when")) return fail_expr("expected WHEN after CASE, found " + describe(current()));
        while (keyword("when")) {
            // Branches do not add to the height, so measured would not limit them. Each one adds
            // two operands, hence the factor 2.
            if (expr->operands.size() >= 2 * static_cast<size_t>(QUERY_MAX_NESTING))
                return fail_expr("a CASE takes at most " + std::to_string(QUERY_MAX_NESTING) +
                                 " WHEN branches");
            ++at_;
            auto condition = parse_expr();
            if (!condition) return nullptr;
            if (!expect_keyword("then", "after the condition of WHEN")) return nullptr;
            auto value = parse_expr();
            if (!value) return nullptr;
            expr->operands.push_back(std::move(condition));
            expr->operands.push_back(std::move(value));
        }
        if (keyword("else")) {
            ++at_;
            auto value = parse_expr();
            if (!value) return nullptr;
            expr->operands.push_back(std::move(value));
            // For CASE this flag marks an ELSE. CASE WHEN a THEN 1 WHEN b THEN 2 ELSE 3 END gives
            // the operands a, 1, b, 2, 3 with the flag set; without the ELSE the last value is
            // absent and the flag stays false.
            expr->negated = true;
        }
        if (!expect_keyword("end", "to close CASE")) return nullptr;
        close(expr.get());
        return measured(std::move(expr));
    }

    /* CAST(value AS NUMERIC | CHAR) */
    std::unique_ptr<Expr> parse_cast() {
        auto expr = node(Expr::Kind::CAST, current().begin);
        ++at_;
        if (!expect_symbol("(", "after CAST")) return nullptr;
        auto value = parse_expr();
        if (!value) return nullptr;
        if (!expect_keyword("as", "in CAST")) return nullptr;
        // The type names are not reserved, so they arrive as ordinary names and stay usable for
        // columns. Any other kind of token leaves type empty and falls through to the error. No
        // length is accepted: CHAR(10) fails at its opening parenthesis.
        const std::string type = current().token == Token::NAME ? lower(current().text) : "";
        if (type == "numeric" || type == "number" || type == "double")
            expr->cast_to_char = false;
        else if (type == "char" || type == "character" || type == "varchar" || type == "text")
            expr->cast_to_char = true;
        else
            return fail_expr("CAST converts to NUMERIC or CHAR, not " + describe(current()));
        ++at_;
        if (!expect_symbol(")", "to close CAST")) return nullptr;
        expr->operands.push_back(std::move(value));
        close(expr.get());
        return measured(std::move(expr));
    }

    /* name(operand, ...) of a scalar function */
    std::unique_ptr<Expr> parse_scalar_call(const SqlFunctionInfo* function, const std::string& name,
                                            size_t begin) {
        // The caller leaves at_ on the opening parenthesis. An empty operand list passes here, and
        // the number of operands is not compared with what the function takes.
        ++at_; /* ( */
        auto expr = node(Expr::Kind::FUNCTION, begin);
        expr->function = function->function;
        expr->function_name = name;
        if (!symbol(")")) {
            do {
                if (expr->operands.size() >= static_cast<size_t>(QUERY_MAX_NESTING))
                    return fail_expr("a function takes at most " + std::to_string(QUERY_MAX_NESTING) +
                                     " operands");
                auto operand = parse_expr();
                if (!operand) return nullptr;
                expr->operands.push_back(std::move(operand));
                if (!symbol(",")) break;
                ++at_;
            } while (true);
        }
        if (!expect_symbol(")", "to close the function's operands")) return nullptr;
        close(expr.get());
        return measured(std::move(expr));
    }

    // Looks the name up among the standard statistics, then the extra ones, then the scalar
    // functions, and the first match wins. On entry at_ is on the opening parenthesis.
    std::unique_ptr<Expr> parse_call(const std::string& name, size_t begin) {
        const SqlStatistic* function = sql_statistic_named(name.c_str());
        const ExtraStatistic* extra = function == nullptr ? extra_statistic_named(name) : nullptr;
        if (function == nullptr && extra == nullptr) {
            const SqlFunctionInfo* scalar = sql_function_named(name.c_str());
            if (scalar != nullptr) return parse_scalar_call(scalar, name, begin);
            // Steps back from the parenthesis to the name, so that the error marks the unknown
            // function itself.
            at_ -= 1;
            std::string known, scalars;
            for (const SqlStatistic& statistic : SQL_STATISTICS) {
                known += (known.empty() ? "" : ", ") + std::string(statistic.name);
                for (const char* alias : statistic.aliases)
                    if (alias != nullptr) known += ", " + std::string(alias);
            }
            known += extra_statistic_names();
            for (const SqlFunctionInfo* f = sql_functions(); f->function != 0; ++f)
                if (f->name != nullptr) scalars += (scalars.empty() ? "" : ", ") + std::string(f->name);
            return fail_expr("unknown function \"" + name + "\" (the summary functions are " + known +
                             "; the scalar functions " + scalars + ")");
        }
        ++at_; /* ( */
        auto expr = node(Expr::Kind::SUMMARY, begin);
        expr->statistic = extra != nullptr ? extra->code : function->code;
        expr->function_name = name;
        if (keyword("distinct")) {
            expr->distinct = true;
            ++at_;
        }
        if (symbol("*")) {
            // The name as written is tested, not the statistic's code, so another name with the
            // same code would be refused. The code is then replaced by that of the row count, and
            // the node has no operands.
            if (lower(name) != "count") return fail_expr("only count takes * (count(*) counts the rows)");
            if (expr->distinct) return fail_expr("count(DISTINCT *) is not supported: name a column");
            expr->count_star = true;
            expr->statistic = SQXS_STAT_ROW_COUNT;
            ++at_;
        } else {
            auto argument = parse_expr();
            if (!argument) return nullptr;
            expr->operands.push_back(std::move(argument));
        }
        // Only the extra statistics take more than one argument, and at most three in all.
        while (extra != nullptr && symbol(",") && expr->operands.size() < 3) {
            ++at_;
            auto argument = parse_expr();
            if (!argument) return nullptr;
            expr->operands.push_back(std::move(argument));
        }
        // Runs once all arguments are collected, because extra_call_fault is given the finished
        // operands; an empty result means no objection.
        if (extra != nullptr && !extra_call_fault(*extra, *expr).empty())
            return fail_expr(extra_call_fault(*extra, *expr));
        // A comma still unread here is one argument too many: the second for a standard statistic,
        // the fourth for an extra one.
        if (symbol(",")) return fail_expr("summary functions take one argument");
        if (!expect_symbol(")", "to close the function's argument")) return nullptr;
        close(expr.get());
        return measured(std::move(expr));
    }

    // Held by reference, so the text must outlive the parser; it is needed to cut out the default
    // names of select items.
    const std::string& text_;
    std::vector<Lexeme> lexemes_;
    size_t at_ = 0;
    // Subqueries are parsed by this same object, so levels opened outside a subquery still count
    // inside it.
    int32_t nesting_ = 0;         /* parse_expr, NOT and sign levels now open */
    int32_t subqueries_open_ = 0; /* subqueries now open */
    // Not owned. It is null until statement sets it, so no parse method may run before that.
    QueryError* error_ = nullptr;
};

}  // namespace

// The whole text is read into tokens first, so a lexical fault near the end is reported even when
// a syntax error comes earlier. *error is cleared at the start because fail keeps a message that
// is already there.
std::unique_ptr<Select> parse_query(const std::string& text, QueryError* error) {
    std::vector<Lexeme> lexemes;
    *error = QueryError();
    Lexer lexer(text);
    if (!lexer.run(&lexemes, error)) return nullptr;
    Parser parser(text, std::move(lexemes));
    return parser.statement(error);
}

// Lines and columns count from 1, and columns count bytes. In "SELECT a" followed by a second line
// "FROM x", the x is byte 14 and its line starts at byte 9, so the position is 2:6.
std::string describe_query_error(const std::string& text, const QueryError& error) {
    size_t line = 1;
    size_t line_start = 0;
    // Limits a range that starts beyond the text, so that the loops below stay inside it.
    const size_t begin = std::min(error.begin, text.size());
    for (size_t i = 0; i < begin; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    size_t line_end = text.find('\n', line_start);
    if (line_end == std::string::npos) line_end = text.size();
    std::string result = "query:" + std::to_string(line) + ":" + std::to_string(begin - line_start + 1) +
                         ": " + error.message + "\n  " + text.substr(line_start, line_end - line_start) +
                         "\n  ";
    // Tabs are copied as tabs, so the caret lines up with the text above whatever the tab width
    // is.
    for (size_t i = line_start; i < begin; ++i) result.push_back(text[i] == '\t' ? '\t' : ' ');
    // At least one caret is drawn, even when the fault lies at the end of the query or on a line
    // break; a range that covers several lines is cut at the end of its first line.
    const size_t end = std::min(std::max(error.end, begin + 1), line_end > begin ? line_end : begin + 1);
    result.append(end - begin, '^');
    return result;
}

}  // namespace sqxsum
