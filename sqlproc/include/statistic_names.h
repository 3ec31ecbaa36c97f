/* statistic_names.h - the names of statistics (the insert of SQLSTNM), a service
 * of the processor for the summary engine that programs and tests may also
 * use directly.  The distinct-value sets have their own header
 * (distinct_set.h), included here for the files that still reach them
 * through this one.
 *
 * The summary module reaches these only through the bridge.
 */
#ifndef STATISTIC_NAMES_H
#define STATISTIC_NAMES_H

#include <stddef.h>
#include <stdint.h>

#include "distinct_set.h"
#include "sqxsrec.h"

/* ---- statistic names ---------------------------------------------------- */

/* The name of the statistic that a statistic word stands for: the name the
 * planner registered for that whole word, else the name of its code (the
 * low 8 bits), e.g. "MEAN"; "UNKNOWN STATISTIC" for codes 17 and up.  The
 * string stays valid until the word's registration changes. */
const char* sql_statistic_name(uint32_t stat_word);

/* Registers `name` (copied) for the whole statistic word, e.g. "MEAN OF
 * PRICE"; a null name removes the registration. */
void sql_statistic_name_set(uint32_t stat_word, const char* name);

/* Removes every registered name. */
void sql_statistic_names_clear(void);

#endif
