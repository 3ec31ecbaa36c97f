/* sqlstore.h - the block stores' declarations now live in block_store.h
 * (named after block_store.cpp); this name stays for the files that still
 * include it. */
#ifndef SQLSTORE_H
#define SQLSTORE_H
#include "block_store.h"
#endif
