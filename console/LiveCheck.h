// What the two pages say about a message before it is sent: the text
// page's live check (handset encoding, characters, parts, what is left in
// the last part, and the characters the gateway's code page cannot carry)
// and the multimedia page's size against the budget.
#pragma once

#include <QString>
#include <QStringList>

#include "MessageCheck.h"
#include "Preflight.h"

struct CheckLabel {
  QString text;          // one short line
  QString toolTip;       // the details; "" when there are none
  bool warning = false;  // shown in red
};

// "UCS-2 · 5 个字符 · 1 条 · 本条还可 65 个", red when a character will not
// arrive as typed; the tool tip lists those characters.
CheckLabel DescribeTextCheck(const UntTavrel::TextCheck& check);

// "大小 12.3 KB / 300 KB", red when the message is over the budget or a
// part has a problem; the tool tip lists the problems and the parts.
CheckLabel DescribePreflight(const compose::PreflightReport& report);
