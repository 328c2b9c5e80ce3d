# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# Lists the GoogleTest tests of the C++ files given, one a line:
#
#   FILE <TAB> SUITE <TAB> NAME <TAB> ROWS <TAB> SKIPS
#
# ROWS is the number of rows of the test's table of cases (0: none found),
# SKIPS 1 when the test's body can skip itself (GTEST_SKIP). The table is the
# first brace list in the body that opens right after "rows[] =", "rows =" or
# "...Rows(" with a brace-made row first; failing that, the first that a
# range-for walks:
#
#   const Row rows[] = {{"name", ...}, ...};     runRows({{"name", ...}, ...});
#   for (const Row& row : {Row{"name", ...}, ...})     for (bool b : {true, false})
#
# Its rows are its elements (a nested loop's cases are not counted). Strings,
# character literals, raw strings and comments are passed over, so that the
# braces and commas of a JSON text in a row count for nothing.
function flushTest() {
  if (testName != "") print testFile "\t" testSuite "\t" testName "\t" rows "\t" skips
  testName = ""
}
# 2 for a table of rows, 1 for a list that a range-for walks, else 0.
function tableKind(before, after) {
  if (before ~ /(rows(\[\])? =|Rows\()[ \t\n]*$/ && after ~ /^([A-Za-z_:]*Row)?\{[ \t\n]*"/) return 2
  return before ~ /for \([^;{}()]*[^:]:[ \t\n]*[A-Za-z_:<>, ]*$/ ? 1 : 0
}
function scan(file, text,    n, i, c, next2, j, delim, ending, line, lines, depth, paren, base, listDepth, listParen,
              pending, after, kind, found, count) {
  split(text, lines, "\n")
  line = 1; depth = 0; paren = 0; testName = ""; listDepth = -1
  n = length(text)
  startLine(file, lines[1])
  for (i = 1; i <= n; i++) {
    c = substr(text, i, 1)
    if (c == "\n") { line++; if (startLine(file, lines[line])) { base = depth; listDepth = -1; found = 0 } continue }
    next2 = substr(text, i, 2)
    if (next2 == "//") { j = index(substr(text, i), "\n"); if (j == 0) break; i += j - 2; continue }
    if (next2 == "/*") {
      j = index(substr(text, i + 2), "*/"); if (j == 0) break
      line += countLines(substr(text, i, j + 3)); i += j + 2; continue
    }
    # Anything but a blank, a comma or the end, at the table's own level, is
    # (part of) a row.
    if (listDepth > 0 && depth == listDepth && paren == listParen && c !~ /[ \t,}]/) pending = 1
    if (next2 == "R\"" && substr(text, i - 1, 1) !~ /[A-Za-z0-9_]/) {
      j = index(substr(text, i + 2), "("); delim = substr(text, i + 2, j - 1)
      ending = index(substr(text, i + 2 + j), ")" delim "\"")
      if (ending == 0) break
      line += countLines(substr(text, i, 2 + j + ending + length(delim)))
      i += 2 + j + ending + length(delim)
      continue
    }
    if (c == "\"") {
      for (i++; i <= n && substr(text, i, 1) != "\""; i++) if (substr(text, i, 1) == "\\") i++
      continue
    }
    if (c == "'" && substr(text, i - 1, 1) !~ /[0-9A-Fa-f]/) {
      for (i++; i <= n && substr(text, i, 1) != "'"; i++) if (substr(text, i, 1) == "\\") i++
      continue
    }
    if (c == "(") { paren++; continue }
    if (c == ")") { paren--; continue }
    if (c == "," && listDepth > 0 && depth == listDepth && paren == listParen) { count += pending; pending = 0; continue }
    if (c == "{") {
      if (testName != "" && listDepth < 0 && found < 2 && depth > base) {
        after = substr(text, i + 1, 80)
        sub(/^[ \t\n]+/, "", after)
        kind = tableKind(substr(text, i > 80 ? i - 80 : 1, i > 80 ? 80 : i - 1), after)
        if (kind == 2 || (kind == 1 && found == 0)) {
          listDepth = depth + 1; listParen = paren; pending = 0; count = 0; found = kind
        }
      }
      depth++
      continue
    }
    if (c == "}") {
      depth--
      if (listDepth > 0 && depth < listDepth) { rows = count + pending; listDepth = -1 }
      if (testName != "" && depth == base) flushTest()
      continue
    }
  }
  flushTest()
}
function countLines(s) { return gsub(/\n/, "\n", s) }
# At the start of each line: a TEST macro begins a test; GTEST_SKIP marks it.
function startLine(file, text) {
  if (text ~ /^TEST(_F|_P)?\([A-Za-z0-9_]+, *[A-Za-z0-9_]+\)/) {
    flushTest()
    sub(/^TEST(_F|_P)?\(/, "", text)
    testSuite = text; sub(/,.*/, "", testSuite)
    testName = text; sub(/^[^,]*, */, "", testName); sub(/\).*/, "", testName)
    testFile = file; rows = 0; skips = 0
    return 1
  }
  if (testName != "" && text ~ /GTEST_SKIP/) skips = 1
  return 0
}
FNR == 1 && NR > 1 { scan(previousFile, body); body = "" }
{ body = body $0 "\n"; previousFile = FILENAME }
END { if (NR) scan(previousFile, body) }
