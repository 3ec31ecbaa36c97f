/* static_module.h - a GoogleTest environment that starts the processor,
 * registers its node kinds and brings up the summary module from its static
 * archive (library entry, then main entry) once per test program. */
#ifndef NODES_STATIC_MODULE_H
#define NODES_STATIC_MODULE_H

#include <gtest/gtest.h>

#include "executor.h"
#include "sqlsource.h"
#include "sqxsmod.h"

class StaticModule : public ::testing::Environment {
public:
    void SetUp() override {
        sql_processor_start();
        sql_register_processor_nodes();
        (void)vidllinit(0, 1, 0);
        U_MAIN_QIVSQXS();
    }
};

inline const ::testing::Environment* const static_module =
    ::testing::AddGlobalTestEnvironment(new StaticModule);

#endif
