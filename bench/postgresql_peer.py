#!/usr/bin/python3
"""The benchmark's peer: the same write with psycopg2's execute_values (page size 100).

Reads the records (one JSON object a line), then times one write of them: connect, optional
de-duplication within the batch, create the table from the batch's keys, optional check of each
record against the table, insert in pages of 100, commit. Prints the seconds taken.
The password comes from PGPASSWORD.
"""
import argparse
import json
import sys
import time

import psycopg2
from psycopg2 import sql
from psycopg2.extras import execute_values


def infer_type(value):
    if isinstance(value, bool):
        return "BOOLEAN"
    if isinstance(value, int):
        return "BIGINT"
    if isinstance(value, float):
        return "DOUBLE PRECISION"
    if isinstance(value, (dict, list)):
        return "JSONB"
    return "TEXT"


def adapt(value):
    return json.dumps(value) if isinstance(value, (dict, list)) else value


def write(args, records):
    conn = psycopg2.connect(host=args.host, port=args.port, dbname=args.db, user=args.user)
    try:
        cur = conn.cursor()
        table = sql.SQL("{}.{}").format(sql.Identifier(args.schema), sql.Identifier(args.table))
        data = records
        keys = [args.dedup] if args.dedup else []
        if keys:
            seen = set()
            unique = []
            for record in data:
                key = tuple(record.get(k) for k in keys)
                if key not in seen:
                    seen.add(key)
                    unique.append(record)
            data = unique
        cur.execute(
            "SELECT EXISTS (SELECT FROM information_schema.tables "
            "WHERE table_schema = %s AND table_name = %s)",
            (args.schema, args.table),
        )
        sample = {}
        for record in data:
            for k, v in record.items():
                sample.setdefault(k, v)
        if not cur.fetchone()[0]:
            defs = [sql.SQL("{} {}").format(sql.Identifier(k), sql.SQL(infer_type(v)))
                    for k, v in sample.items()]
            cur.execute(sql.SQL("CREATE TABLE {} (id SERIAL PRIMARY KEY, {})").format(
                table, sql.SQL(", ").join(defs)))
        conn.commit()
        if keys:
            where = sql.SQL(" AND ").join(
                sql.SQL("{} = %s").format(sql.Identifier(k)) for k in keys)
            query = sql.SQL("SELECT EXISTS( SELECT 1 FROM {} WHERE {} )").format(table, where)
            fresh = []
            for record in data:
                cur.execute(query, tuple(adapt(record.get(k)) for k in keys))
                if not cur.fetchone()[0]:
                    fresh.append(record)
            data = fresh
        columns = sorted(set().union(*(r.keys() for r in data)))
        rows = [tuple(adapt(r.get(c)) for c in columns) for r in data]
        insert = sql.SQL("INSERT INTO {} ({}) VALUES %s").format(
            table, sql.SQL(", ").join(sql.Identifier(c) for c in columns))
        execute_values(cur, insert, rows, page_size=100)
        conn.commit()
        cur.close()
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    for name in ("host", "db", "user", "schema", "table", "records"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--dedup", default="")
    args = parser.parse_args()
    with open(args.records, encoding="utf-8") as f:
        records = [json.loads(line) for line in f]
    start = time.perf_counter()
    write(args, records)
    print(f"{time.perf_counter() - start:.6f}")


if __name__ == "__main__":
    sys.exit(main())
