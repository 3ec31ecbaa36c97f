// duckdb_query.mjs THREADS SQL - runs one query in DuckDB through its Node
// package (installed by compare.sh under bench/duckdb/) and reads every
// result row, as a program that prints the result would.
import { createRequire } from 'node:module';

const require = createRequire(new URL('./duckdb/package.json', import.meta.url));
const { DuckDBInstance } = require('@duckdb/node-api');

const [threads, sql] = process.argv.slice(2);
const instance = await DuckDBInstance.create(':memory:', { threads });
const connection = await instance.connect();
const reader = await connection.runAndReadAll(sql);
const rows = reader.getRows();
if (process.env.SHOW) console.log(rows.slice(0, 3), rows.length);
connection.closeSync();
instance.closeSync();
