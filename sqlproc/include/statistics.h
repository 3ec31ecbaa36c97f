/* statistics.h - the processor's one table of the summary statistics:
 * for each statistic code its message name, its names in queries, the
 * accumulator quantities its finalization reads, and whether it takes
 * character values.  The query parser, the planner and the statistic-name
 * service (SQLSTNM) all read this table, so adding a statistic is one row
 * in statistics.cpp (beside its code in sqxsstat.h).
 */
#ifndef STATISTICS_H
#define STATISTICS_H

#include <stdint.h>

#include "sqxsstat.h"

/* One statistic. */
typedef struct SqlStatistic {
    int32_t code;              /* SQXS_STAT_ code: the low 8 bits of a statistic word */
    const char* message_name;  /* its name in message 375-500, e.g. "STANDARD DEVIATION" */
    const char* name;          /* its function name in queries, lower case */
    const char* aliases[3];    /* other function names, lower case; unused entries null */
    uint32_t need;             /* SQXS_ACC_ bits of the quantities its finalization reads */
    int32_t accepts_character; /* nonzero: it also summarises character values */
} SqlStatistic;

/* The table, in code order (entry i has code i). */
extern const SqlStatistic SQL_STATISTICS[SQXS_STAT_CODE_COUNT];

/* The statistic of `code`, or null for a code outside the table. */
const SqlStatistic* sql_statistic(int32_t code);

/* The statistic whose name or alias is `name` (any case), or null. */
const SqlStatistic* sql_statistic_named(const char* name);

#endif
