#!/usr/bin/python3
"""Writes version3.sqlite3: a journal of schema version 3 with a bulk plan,
made with Python's sqlite3 module alone (run from this folder).

One account (http://127.0.0.1:8765, 1001, demo); J1 accepted as message 7
to 13800138000 (pending); J2 left sending by a process that is gone; the
plan "plan-v3" of the input "input-v3" with row 2 accepted in J1, row 3
planned, row 4 sending in J2 and row 5 skipped.
"""
import os
import sqlite3

SCHEMA = """
CREATE TABLE account(id INTEGER PRIMARY KEY, gateway TEXT NOT NULL, corp TEXT NOT NULL,
  login TEXT NOT NULL, UNIQUE(gateway, corp, login));
CREATE TABLE submission(id INTEGER PRIMARY KEY AUTOINCREMENT,
  account INTEGER NOT NULL REFERENCES account(id), created INTEGER NOT NULL,
  kind TEXT NOT NULL, text TEXT NOT NULL, code_page TEXT NOT NULL, parts INTEGER,
  sub_number TEXT NOT NULL DEFAULT '', state TEXT NOT NULL, writer_pid INTEGER,
  writer_started INTEGER, writer_boot TEXT, message_id TEXT, reply TEXT, finished INTEGER);
CREATE INDEX submission_of_account ON submission(account, id);
CREATE INDEX submission_by_message_id ON submission(account, message_id);
CREATE INDEX submission_by_created ON submission(created);
CREATE INDEX submission_sending ON submission(state) WHERE state = 'sending';
CREATE TABLE recipient(submission INTEGER NOT NULL REFERENCES submission(id) ON DELETE CASCADE,
  position INTEGER NOT NULL, mobile TEXT NOT NULL, state TEXT NOT NULL DEFAULT 'pending',
  status_word TEXT NOT NULL DEFAULT '', refusal_code TEXT, refusal_text TEXT, parts INTEGER,
  updated INTEGER, PRIMARY KEY(submission, position)) WITHOUT ROWID;
CREATE INDEX recipient_by_mobile ON recipient(mobile, submission);
CREATE INDEX recipient_by_final_state ON recipient(state, submission) WHERE state <> 'pending';
CREATE TABLE part(submission INTEGER NOT NULL, position INTEGER NOT NULL, part INTEGER NOT NULL,
  state TEXT NOT NULL, status_word TEXT NOT NULL, report_time TEXT NOT NULL,
  PRIMARY KEY(submission, position, part),
  FOREIGN KEY(submission, position) REFERENCES recipient(submission, position)
    ON DELETE CASCADE) WITHOUT ROWID;
CREATE TABLE multimedia(submission INTEGER PRIMARY KEY REFERENCES submission(id) ON DELETE CASCADE,
  title TEXT NOT NULL, frame TEXT NOT NULL);
CREATE TABLE upload(submission INTEGER NOT NULL REFERENCES submission(id) ON DELETE CASCADE,
  position INTEGER NOT NULL, role TEXT NOT NULL, source TEXT NOT NULL, reference TEXT NOT NULL,
  PRIMARY KEY(submission, position)) WITHOUT ROWID;
CREATE TABLE report(id INTEGER PRIMARY KEY AUTOINCREMENT,
  account INTEGER NOT NULL REFERENCES account(id), fetched INTEGER NOT NULL, raw TEXT NOT NULL,
  parsed INTEGER NOT NULL, message_id TEXT, mobile TEXT, status TEXT, time TEXT, part INTEGER,
  parts INTEGER, submission INTEGER, position INTEGER,
  FOREIGN KEY(submission, position) REFERENCES recipient(submission, position) ON DELETE CASCADE);
CREATE INDEX report_by_message_id ON report(account, message_id, mobile);
CREATE INDEX report_of_recipient ON report(submission, position);
CREATE INDEX report_by_fetched ON report(fetched);
CREATE TABLE incoming(id INTEGER PRIMARY KEY AUTOINCREMENT,
  account INTEGER NOT NULL REFERENCES account(id), fetched INTEGER NOT NULL, raw TEXT NOT NULL,
  parsed INTEGER NOT NULL, mobile TEXT, sub_number TEXT, time TEXT, text TEXT);
CREATE INDEX incoming_of_account ON incoming(account, id);
CREATE INDEX incoming_by_mobile ON incoming(mobile, id);
CREATE INDEX incoming_by_fetched ON incoming(fetched);
CREATE TABLE plan(id TEXT PRIMARY KEY, account INTEGER NOT NULL REFERENCES account(id)
  ON DELETE CASCADE, input_sha256 TEXT NOT NULL, created INTEGER NOT NULL);
CREATE INDEX plan_by_input ON plan(account, input_sha256);
CREATE TABLE plan_row(plan TEXT NOT NULL REFERENCES plan(id) ON DELETE CASCADE,
  row INTEGER NOT NULL, mobile TEXT NOT NULL, state TEXT NOT NULL, detail TEXT NOT NULL DEFAULT '',
  submission INTEGER REFERENCES submission(id) ON DELETE SET NULL, updated INTEGER NOT NULL,
  PRIMARY KEY(plan, row)) WITHOUT ROWID;
CREATE INDEX plan_row_of_submission ON plan_row(submission);
"""

T = 1766400000000  # 2026-12-22 10:40:00 UTC

path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "version3.sqlite3")
if os.path.exists(path):
    os.remove(path)
db = sqlite3.connect(path)
db.executescript(SCHEMA)
db.execute("INSERT INTO account VALUES(1, 'http://127.0.0.1:8765', '1001', 'demo')")
db.execute(
    "INSERT INTO submission(id, account, created, kind, text, code_page, parts, state, message_id,"
    " reply, finished) VALUES(1, 1, ?, 'text', 'row two', 'GBK', 1, 'accepted', '7',"
    " '100 accepted', ?)", (T, T + 50))
db.execute(
    "INSERT INTO submission(id, account, created, kind, text, code_page, parts, state,"
    " writer_pid, writer_started, writer_boot) VALUES(2, 1, ?, 'text', 'row four', 'GBK', 1,"
    " 'sending', 4194303, 1, 'a boot long gone')", (T + 100,))
db.execute("INSERT INTO recipient(submission, position, mobile, parts) VALUES(1, 0, '13800138000', 1)")
db.execute("INSERT INTO recipient(submission, position, mobile, parts) VALUES(2, 0, '13800138002', 1)")
db.execute("INSERT INTO plan VALUES('plan-v3', 1, 'input-v3', ?)", (T,))
for row, mobile, state, detail, submission in [
    (2, "13800138000", "accepted", "", 1),
    (3, "13800138001", "planned", "", None),
    (4, "13800138002", "sending", "", 2),
    (5, "1.38E+10", "skipped", "bad number: 1.38E+10", None),
]:
    db.execute("INSERT INTO plan_row VALUES('plan-v3', ?, ?, ?, ?, ?, ?)",
               (row, mobile, state, detail, submission, T + 100))
db.execute("PRAGMA user_version=3")
db.commit()
db.close()
