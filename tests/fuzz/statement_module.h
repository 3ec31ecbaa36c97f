/* statement_module.h - brings up the processor and the summary module from
 * its static archive, once per process, as the host does before it runs a
 * statement. */
#ifndef SQX_FUZZ_STATEMENT_MODULE_H
#define SQX_FUZZ_STATEMENT_MODULE_H

#include "executor.h"
#include "sqlsource.h"
#include "sqxsmod.h"

inline void start_static_module() {
    static const bool started = [] {
        sql_processor_start();
        sql_register_processor_nodes();
        (void)vidllinit(0, 1, 0);
        U_MAIN_QIVSQXS();
        return true;
    }();
    (void)started;
}

#endif
