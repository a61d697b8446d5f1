#!/usr/bin/python3
"""The benchmark's peers: the same write done as a psycopg2 user would do it.

Reads the records (one JSON object a line), then times one write of them: connect, optional
de-duplication within the batch, create the table from the batch's keys unless it exists,
optional check of the batch against the table, insert, commit. Prints the seconds taken.

--method=values checks the keys with one `key = ANY(%s)` query per page of --page-size keys
and inserts with execute_values in pages of --page-size rows.
--method=copy is the limit line: it sends the keys with COPY into a temporary table joined
with the target, and the rows with one COPY ... FROM STDIN, in pieces of 1 MiB. Its COPY texts
are made before the clock starts (only those of the records left after de-duplication are
joined and sent), so it stands for what the server takes in at best.

The password comes from PGPASSWORD.
"""
import argparse
import io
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


def copy_field(value):
    """One field of COPY's text format."""
    if value is None:
        return "\\N"
    if isinstance(value, bool):
        return "t" if value else "f"
    if isinstance(value, (int, float)):
        return repr(value)
    text = json.dumps(value) if isinstance(value, (dict, list)) else str(value)
    return (text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")
            .replace("\r", "\\r"))


def columns_of(records):
    return sorted(set().union(*(r.keys() for r in records))) if records else []


def copy_lines(records):
    """Per record, its COPY line (UTF-8) over the columns of the whole file (made before timing)."""
    columns = columns_of(records)
    return [("\t".join(copy_field(r.get(c)) for c in columns) + "\n").encode() for r in records]


def write(args, records, lines, key_lines):
    conn = psycopg2.connect(host=args.host, port=args.port, dbname=args.db, user=args.user)
    try:
        cur = conn.cursor()
        table = sql.SQL("{}.{}").format(sql.Identifier(args.schema), sql.Identifier(args.table))
        data = list(range(len(records)))  # places of the records still to write
        key = args.dedup
        if key:
            seen = set()
            unique = []
            for i in data:
                value = records[i].get(key)
                if value not in seen:
                    seen.add(value)
                    unique.append(i)
            data = unique
        cur.execute(
            "SELECT EXISTS (SELECT FROM information_schema.tables "
            "WHERE table_schema = %s AND table_name = %s)",
            (args.schema, args.table),
        )
        sample = {}
        for i in data:
            for k, v in records[i].items():
                sample.setdefault(k, v)
        if not cur.fetchone()[0]:
            defs = [sql.SQL("{} {}").format(sql.Identifier(k), sql.SQL(infer_type(v)))
                    for k, v in sample.items()]
            cur.execute(sql.SQL("CREATE TABLE {} (id SERIAL PRIMARY KEY, {})").format(
                table, sql.SQL(", ").join(defs)))
        conn.commit()
        if key and args.method == "copy":
            # The keys into a temporary table, joined with the target in one query.
            cur.execute("CREATE TEMPORARY TABLE peer_keys (k TEXT) ON COMMIT DROP")
            cur.copy_expert("COPY peer_keys (k) FROM STDIN",
                            io.BytesIO(b"".join(key_lines[i] for i in data)), size=1 << 20)
            cur.execute("ANALYZE peer_keys")
            cur.execute(
                sql.SQL("SELECT DISTINCT k.k FROM peer_keys AS k JOIN {} AS t ON t.{} = k.k")
                .format(table, sql.Identifier(key)))
            stored = {row[0] for row in cur.fetchall()}
            data = [i for i in data if adapt(records[i].get(key)) not in stored]
        elif key:
            # One query per page of keys: which of them the table holds already.
            query = sql.SQL("SELECT {0} FROM {1} WHERE {0} = ANY(%s)").format(
                sql.Identifier(key), table)
            stored = set()
            for start in range(0, len(data), args.page_size):
                page = data[start:start + args.page_size]
                cur.execute(query, ([adapt(records[i].get(key)) for i in page],))
                stored.update(row[0] for row in cur.fetchall())
            data = [i for i in data if adapt(records[i].get(key)) not in stored]
        if args.method == "copy":
            columns = columns_of(records)
            payload = io.BytesIO(b"".join(lines[i] for i in data))
            cur.copy_expert(
                sql.SQL("COPY {} ({}) FROM STDIN").format(
                    table, sql.SQL(", ").join(sql.Identifier(c) for c in columns)),
                payload, size=1 << 20)
        else:
            columns = columns_of([records[i] for i in data])
            rows = [tuple(adapt(records[i].get(c)) for c in columns) for i in data]
            insert = sql.SQL("INSERT INTO {} ({}) VALUES %s").format(
                table, sql.SQL(", ").join(sql.Identifier(c) for c in columns))
            execute_values(cur, insert, rows, page_size=args.page_size)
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
    parser.add_argument("--method", choices=("values", "copy"), default="values")
    parser.add_argument("--page-size", type=int, default=100)
    args = parser.parse_args()
    with open(args.records, encoding="utf-8") as f:
        records = [json.loads(line) for line in f]
    lines = copy_lines(records) if args.method == "copy" else None
    key_lines = None
    if args.method == "copy" and args.dedup:
        key_lines = [(copy_field(r.get(args.dedup)) + "\n").encode() for r in records]
    start = time.perf_counter()
    write(args, records, lines, key_lines)
    print(f"{time.perf_counter() - start:.6f}")


if __name__ == "__main__":
    sys.exit(main())
