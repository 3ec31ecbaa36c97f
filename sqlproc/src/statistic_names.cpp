/* statistic_names - the names of statistics: the insert that SQLSTNM gives
 * the summary module for message 375/500 ("The statistic %s could not be
 * formed ..."), and the registry through which the planner may name a whole
 * statistic word (its bits above the low 8 are the planner's own).  The
 * names of the codes themselves are the table's (statistics.cpp).
 */
#include <string>
#include <unordered_map>

#include "services.h"
#include "executor.h"
#include "statistic_names.h"
#include "statistics.h"

namespace {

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
    const SqlStatistic* statistic = sql_statistic(static_cast<int32_t>(stat_word & 0xFFu));
    return statistic != nullptr ? statistic->message_name : "UNKNOWN STATISTIC";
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
