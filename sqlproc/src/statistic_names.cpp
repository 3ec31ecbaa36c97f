/* statistic_names - the names of statistics: the insert that SQLSTNM gives
 * the summary module for message 375/500 ("The statistic %s could not be
 * formed ..."), and the registry through which the planner may name a whole
 * statistic word (its bits above the low 8 are the planner's own).
 */
#include <string>
#include <unordered_map>

#include "services.h"
#include "sqlproc.h"
#include "sqlstat.h"

namespace {

/* Names of the statistic codes 0 to 16 (the low 8 bits of the word). */
const char* const code_names[17] = {
    "ROW COUNT",                  /* 0 */
    "NONMISSING COUNT",           /* 1 */
    "MISSING COUNT",              /* 2 */
    "MEAN",                       /* 3 */
    "STANDARD DEVIATION",         /* 4 */
    "MAXIMUM",                    /* 5 */
    "MINIMUM",                    /* 6 */
    "RANGE",                      /* 7 */
    "SUM",                        /* 8 */
    "VARIANCE",                   /* 9 */
    "UNCORRECTED SUM OF SQUARES", /* 10 */
    "CORRECTED SUM OF SQUARES",   /* 11 */
    "COEFFICIENT OF VARIATION",   /* 12 */
    "STANDARD ERROR",             /* 13 */
    "T STATISTIC",                /* 14 */
    "T PROBABILITY",              /* 15 */
    "MOMENT COUNT",               /* 16 */
};

/* Names registered for whole statistic words.  Node-based, so a name's
 * storage stays put while other words are registered. */
std::unordered_map<uint32_t, std::string>& registered_names() {
    static std::unordered_map<uint32_t, std::string> names;
    return names;
}

}  // namespace

const char* sql_statistic_name(uint32_t stat_word) {
    const auto& names = registered_names();
    if (!names.empty()) {
        const auto found = names.find(stat_word);
        if (found != names.end()) return found->second.c_str();
    }
    const uint32_t code = stat_word & 0xFFu;
    return code < 17 ? code_names[code] : "UNKNOWN STATISTIC";
}

void sql_statistic_name_set(uint32_t stat_word, const char* name) {
    if (name == nullptr) {
        registered_names().erase(stat_word);
    } else {
        registered_names()[stat_word] = name;
    }
}

void sql_statistic_names_clear(void) { registered_names().clear(); }

extern "C" {

/* SQLSTNM(statistic word): the address of the statistic's name. */
uint32_t sqlsvc_SQLSTNM(const uint32_t* args, int32_t count) {
    if (!sql_service_arguments("SQLSTNM", count, 1)) return 0;
    return sql_pointer_word(sql_statistic_name(args[0]));
}
}
