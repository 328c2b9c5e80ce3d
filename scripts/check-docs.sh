#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# Checks that the docs agree with each other and with the tree; exits 1
# naming each claim that does not.
#
# The tables the README and the manual page share say the same: under each
# README heading below, the first table's rows, and in the manual page's
# section of the same name, its .TP entries (tag, then the first paragraph).
# Rows are compared after markup is taken out (Markdown code spans; roff
# fonts, escapes and macros), in order.
#
# The claims of README.md, CONTRIBUTING.md and docs/*.md that the tree can
# settle (see claims() below): the fuzz targets, the versioned tool names,
# the tests cited and their rows and skips, and how prose is wrapped.
#
#   scripts/check-docs.sh [README MANPAGE]   (default: README.md docs/createtoken.1.in, and the claims)
#   scripts/check-docs.sh --self-test        (shows that a changed copy fails each check)
#
# A man entry may go on after its first paragraph (.IP, .PP): what follows
# is the reference's own detail and is not compared.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

# README heading <TAB> manual page section
shared_sections=$'Output\tOUTPUT\nExit status\tEXIT STATUS\nEnvironment\tENVIRONMENT\nLimits\tLIMITS'

# Prints "section<TAB>key<TAB>meaning" for each row of the first table under
# each shared "## " heading.
readme_rows() {
  awk -F'\t' -v sections="$shared_sections" '
    BEGIN {
      n = split(sections, lines, "\n")
      for (i = 1; i <= n; i++) { split(lines[i], pair, "\t"); wanted[pair[1]] = 1 }
    }
    function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s }
    /^## / { section = substr($0, 4); inTable = 0; done = (section in wanted) ? 0 : 1; next }
    done { next }
    /^\|/ {
      if (!inTable) { inTable = 1; header = 1; next }       # the header row
      if (header) { header = 0; next }                     # the |---| row
      row = $0
      gsub(/\\\|/, "\001", row)                            # an escaped | is text
      gsub(/`/, "", row)
      sub(/^\|/, "", row); sub(/\|[ \t]*$/, "", row)
      cells = split(row, cell, "|")
      meaning = trim(cell[2])
      for (i = 3; i <= cells; i++) meaning = meaning " | " trim(cell[i])
      key = trim(cell[1])
      gsub(/\001/, "|", key); gsub(/\001/, "|", meaning)
      print section "\t" key "\t" meaning
      next
    }
    inTable { done = 1 }                                   # only the first table
  ' "$1"
}

# Prints "section<TAB>tag<TAB>first paragraph" for each .TP entry of each
# shared section, as plain text.
man_rows() {
  awk -v sections="$shared_sections" '
    BEGIN {
      n = split(sections, lines, "\n")
      for (i = 1; i <= n; i++) { split(lines[i], pair, "\t"); wanted[pair[2]] = 1 }
    }
    function unescape(s) {
      gsub(/\\f\[[^]]*\]/, "", s); gsub(/\\f\(../, "", s); gsub(/\\f./, "", s)
      gsub(/\\\(aq/, "\047", s); gsub(/\\\((dq|lq|rq)/, "\"", s)
      gsub(/\\\(em/, "--", s); gsub(/\\-/, "-", s)
      gsub(/\\[ ~]/, " ", s); gsub(/\\[&|^]/, "", s); gsub(/\\e/, "\\", s)
      return s
    }
    # The arguments of a font macro, quotes honoured: joined by blanks for
    # .B and .I, run together for the alternating ones (.BR, .IR, ...).
    function macroText(line,    name, rest, args, n, i, c, quoted, arg, text) {
      name = line; sub(/[ \t].*$/, "", name)
      rest = line; if (!sub(/^[^ \t]+[ \t]+/, "", rest)) rest = ""
      n = 0; arg = ""; quoted = 0; inArg = 0
      for (i = 1; i <= length(rest); i++) {
        c = substr(rest, i, 1)
        if (c == "\"") { if (quoted && substr(rest, i + 1, 1) == "\"") { arg = arg c; i++ } else { quoted = !quoted; inArg = 1 } continue }
        if (!quoted && (c == " " || c == "\t")) { if (inArg) { args[++n] = arg; arg = ""; inArg = 0 } continue }
        arg = arg c; inArg = 1
      }
      if (inArg) args[++n] = arg
      text = ""
      for (i = 1; i <= n; i++) text = text ((name == ".B" || name == ".I") && i > 1 ? " " : "") args[i]
      return text
    }
    function flush() {
      if (state != "") print section "\t" tag "\t" body
      state = ""; tag = ""; body = ""
    }
    function add(text) {
      text = unescape(text)
      if (state == "tag") { tag = text; state = "body"; return }
      body = body == "" ? text : (joined ? body text : body " " text)
      joined = 0
    }
    /^\.\\"/ { next }
    /^\.SH/ {
      flush()
      section = $0; sub(/^\.SH[ \t]*/, "", section); gsub(/"/, "", section)
      inSection = section in wanted
      next
    }
    !inSection { next }
    /^\.TP/ { flush(); state = "tag"; next }
    /^\.(B|I|BR|RB|IR|RI|BI|IB)([ \t]|$)/ { if (state != "") add(macroText($0)); next }
    /^\./ { if (state == "body") { flush() } next }     # any other request ends the paragraph
    { if (state != "") { line = $0; if (sub(/\\c$/, "", line)) { add(line); joined = 1 } else add(line) } }
    END { flush() }
  ' "$1"
}

compare() {  # readme-file man-file
  local readme=$1 man=$2
  awk -F'\t' -v readmeName="$readme" -v manName="$man" -v sections="$shared_sections" '
    BEGIN {
      n = split(sections, lines, "\n")
      for (i = 1; i <= n; i++) { split(lines[i], pair, "\t"); manSection[pair[1]] = pair[2]; order[i] = pair[1] }
      sectionCount = n
    }
    FILENAME == ARGV[1] { r[$1, $2] = $3; rKeys[$1] = rKeys[$1] (rKeys[$1] == "" ? "" : ", ") "\"" $2 "\""; rCount[$1]++; rAt[$1, rCount[$1]] = $2; next }
    { m[$1, $2] = $3; mKeys[$1] = mKeys[$1] (mKeys[$1] == "" ? "" : ", ") "\"" $2 "\""; mCount[$1]++; mAt[$1, mCount[$1]] = $2; next }
    function problem(text) { print "check-docs: " text > "/dev/stderr"; problems++ }
    END {
      for (s = 1; s <= sectionCount; s++) {
        rs = order[s]; ms = manSection[rs]
        if (!rCount[rs]) { problem(readmeName ": no table under \"## " rs "\""); continue }
        if (!mCount[ms]) { problem(manName ": no .TP entries in section " ms); continue }
        before = problems
        for (i = 1; i <= rCount[rs]; i++) {
          key = rAt[rs, i]
          if (!((ms, key) in m)) { problem(rs ": row \"" key "\" is in " readmeName " but not in " manName " (" ms ")"); continue }
          if (r[rs, key] != m[ms, key]) {
            problem(rs ": row \"" key "\" differs\n  " readmeName ": " r[rs, key] "\n  " manName ": " m[ms, key])
          }
        }
        for (i = 1; i <= mCount[ms]; i++) {
          key = mAt[ms, i]
          if (!((rs, key) in r)) problem(ms ": entry \"" key "\" is in " manName " but not in " readmeName " (" rs ")")
        }
        if (problems == before && rKeys[rs] != mKeys[ms]) {
          problem(rs ": the rows are in a different order\n  " readmeName ": " rKeys[rs] "\n  " manName ": " mKeys[ms])
        }
      }
      if (problems) { print "check-docs: " problems " difference(s) between " readmeName " and " manName > "/dev/stderr"; exit 1 }
    }
  ' <(readme_rows "$readme") <(man_rows "$man")
}

# The facts of the tree that the docs' claims are held to, one a line:
# "target NAME" (fuzz/targets.txt, in order), "test SUITE NAME ROWS SKIPS"
# (scripts/lib/test-index.awk over tests/), "preset NAME" (CMakePresets.json),
# "uses WORD" (every word outside the comments of CMakePresets.json and the
# other scripts, where the build names its tools), "path PATH" (every file
# and folder of the tree but build/ and .git/).
facts() {  # root
  local root=$1
  awk '/^[a-z_]+ [0-9]+$/ { print "target\t" $1 }' "$root/fuzz/targets.txt"
  sed -n 's/.*"name": *"\([a-z-]*\)".*/preset\t\1/p' "$root/CMakePresets.json" | sort -u
  (cd "$root" && find . \( -path ./build -o -path ./.git \) -prune -o -print) | sed 's|^\./|path\t|'
  find "$root/tests" -name '*.cpp' -print0 | sort -z | xargs -0 awk -f "$here/lib/test-index.awk" |
    awk -F'\t' '{ print "test\t" $2 "\t" $3 "\t" $4 "\t" $5 }'
  find "$root/CMakePresets.json" "$root/scripts" -maxdepth 1 -type f ! -name check-docs.sh -print0 |
    xargs -0 grep -hv '^[[:space:]]*#' | tr -s '"\047 \t(),;=[]{}' '\n' | sort -u | sed 's/^/uses\t/'
}

# The claims: prints each that the facts contradict as "FILE:LINE: what".
# - Fuzz targets: every fuzz_NAME named is in fuzz/targets.txt; a table whose
#   rows begin with targets has one row for each, in the list's order; "N
#   targets" and "all N at once" count them.
# - Tool names with a version (clang-14, libclang-rt-14-dev, ...) are ones
#   that the presets or the scripts use; a preset named ("the `fuzz` preset",
#   "--preset fuzz") is one of CMakePresets.json.
# - Paths: a path of the tree in backticks (`scripts/fuzz.sh`,
#   `core/address.*`, `tests/support/`) names a file or folder that exists
#   (a module, `core/text`, its .h or .cpp); a * in it matches any name, and
#   one with a <placeholder> is not checked.
# - Tests: a `Suite.Name` (a * in it matching any) names a test of that
#   suite; a test name alone in backticks or as a table cell (a CamelCase
#   word of four or more capitals, or a list of them) names a test; "NAME (N
#   rows" is the number of rows of that test's table of cases; a row that
#   says a test is "skipped..." names a test that can skip itself.
# - Wrapping: a line of prose holds at most 100 characters, a table row at
#   most 1000 (past that, the detail belongs in a paragraph below it).
# - Figures: a table of figures (a right-aligned column, or mostly numbers)
#   lies in a block that its writer rewrites (scripts/lib/figures.sh): the
#   writer named in the block's first marker exists, names itself so and
#   writes figures, and the block says when, at which commit and by whom it
#   was written. Prose outside the blocks repeats no figure of four or more
#   significant digits that a table of figures of the same file holds, and a
#   paragraph there that gives measured ratios ("0.996×") says the date and
#   the commit of its run.
claims_of() {  # facts-file doc-file...
  awk -F'\t' '
    BEGIN {
      split("zero one two three four five six seven eight nine ten eleven twelve", words, " ")
      for (i = 1; i <= 13; i++) number[words[i]] = i - 1
    }
    FNR == NR {
      if ($1 == "target") { targetCount++; target[$2] = targetCount; targetList = targetList (targetList == "" ? "" : ", ") $2 }
      if ($1 == "test") { test[$2 "." $3] = 1; testName[$3] = $2 "." $3; suite[$2] = 1; rows[$3] = $4; skips[$3] = $5 }
      if ($1 == "uses") uses[$2] = 1
      if ($1 == "preset") preset[$2] = 1
      if ($1 == "path") treePath[$2] = 1
      next
    }
    function problem(text) { print FILENAME ":" FNR ": " text; problems++ }
    function width(s) { gsub(/[\200-\277]/, "", s); return length(s) }
    function isTestWord(w,    u, l) {
      if (w !~ /^[A-Z][A-Za-z0-9]+$/ || w ~ /^(RelWithDebInfo|MinSizeRel)$/) return 0
      u = w; l = w; gsub(/[^A-Z]/, "", u); gsub(/[^a-z]/, "", l)
      return length(u) >= 4 && length(l) > 0
    }
    function globMatches(glob, suiteName,    re, key) {
      re = glob; gsub(/\*/, ".*", re); re = "^" suiteName "\\." re "$"
      for (key in test) if (key ~ re) return 1
      return 0
    }
    function isFigure(cellText) {
      gsub(/`/, "", cellText)
      return cellText ~ /^[-+]?[0-9][0-9,.]*( ?(%|×|s|ms|M|KiB|MiB|MB))?( \([^)]*\))?$/
    }
    # Figures of four or more significant digits, one a key, as written
    # (fewer would meet the same ratio or count by chance).
    function addNumbers(text, into,    token, digits) {
      while (match(text, /[0-9][0-9,.]*[0-9]/)) {
        token = substr(text, RSTART, RLENGTH); text = substr(text, RSTART + RLENGTH)
        digits = token; gsub(/[^0-9]/, "", digits); sub(/^0+/, "", digits)
        if (length(digits) >= 4) into[token] = 1
      }
    }
    function endParagraph() {
      if (paragraph ~ /[0-9]\.[0-9]+×/ && (paragraph !~ /on [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]/ ||
                                          paragraph !~ /commit [0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]/)) {
        print docFile ":" paragraphLine ": gives measured ratios without the date (on YYYY-MM-DD) and the commit of their run"
        problems++
      }
      paragraph = ""
    }
    function endFile(    k, token) {
      endParagraph()
      endTable()
      if (inBlock) { print docFile ":" blockLine ": the figures block has no end marker"; problems++ }
      for (k = 1; k <= proseCount; k++) {
        delete found
        addNumbers(prose[k], found)
        for (token in found) if (token in tableNumber) {
          print docFile ":" proseAt[k] ": repeats " token ", a figure that a table of figures holds"; problems++
        }
      }
      proseCount = 0; delete tableNumber; inBlock = 0
    }
    function endBlock() {
      if (blockText !~ /Written by `[^`]+` on [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]/ || blockText !~ /at commit [0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]/) {
        print docFile ":" blockLine ": the figures block does not say \"Written by `WRITER` on DATE ... at commit HASH\""; problems++
      } else if (index(blockText, "Written by `" blockWriter "`") == 0) {
        print docFile ":" blockLine ": the figures block says another writer than " blockWriter; problems++
      }
      inBlock = 0
    }
    function endTable() {
      if (inTable && tableFigures * 2 > tableCells || inTable && tableAligned) {
        if (!inBlock) { print docFile ":" tableLine ": a table of figures that no script writes (see scripts/lib/figures.sh)"; problems++ }
        else for (token in rowNumbers) tableNumber[token] = 1
      }
      delete rowNumbers; tableFigures = 0; tableCells = 0; tableAligned = 0
      if (tableTargets != "" && tableTargets != targetList) {
        print docFile ":" tableLine ": the table lists the fuzz targets " tableTargets "; fuzz/targets.txt has " targetList
        problems++
      }
      inTable = 0; tableTargets = ""
    }
    FNR == 1 { if (docFile != "") endFile(); docFile = FILENAME; inCode = 0 }
    /^<!-- figures written by .*; rewritten on every run -->$/ {
      if (inBlock) problem("a figures block inside another")
      inBlock = 1; blockLine = FNR; blockText = ""
      blockWriter = $0; sub(/^<!-- figures written by /, "", blockWriter); sub(/; rewritten on every run -->$/, "", blockWriter)
      path = blockWriter; sub(/ .*/, "", path)
      selfNamed = 0; writes = 0
      while ((getline l < path) > 0) { if (index(l, blockWriter)) selfNamed = 1; if (l ~ /write_figures|figures written by/) writes = 1 }
      close(path)
      if (!selfNamed || !writes) problem("the figures block names the writer " blockWriter ", but " path " does not exist, name itself so or write figures")
      next
    }
    /^<!-- end of figures -->$/ { if (!inBlock) problem("an end of figures without a block"); else { endTable(); endBlock() } next }
    inBlock { blockText = blockText " " $0 }
    /^```/ { inCode = !inCode; next }
    inCode { next }
    {
      line = $0
      isRow = line ~ /^\|/
      if (!isRow && inTable) endTable()
      if (isRow && !inTable) { inTable = 1; tableLine = FNR; tableRow = 0 }
      if (isRow) {
        tableRow++
        if (tableRow == 2 && line ~ /-:/) tableAligned = 1
        if (tableRow > 2) {
          cells = split(line, cell, /[ \t]*\|[ \t]*/)
          for (i = 3; i < cells; i++) { tableCells++; if (isFigure(cell[i])) tableFigures++ }
          addNumbers(line, rowNumbers)
        }
      } else if (!inBlock && line !~ /^(#|<!--)/) {
        prose[++proseCount] = line; proseAt[proseCount] = FNR
      }
      if (!isRow && !inBlock && line != "") {
        if (paragraph == "") paragraphLine = FNR
        paragraph = paragraph " " line
      } else endParagraph()
      if (isRow && width(line) > 1000) problem("a table row of " width(line) " characters: put its detail in a paragraph below the table")
      if (!isRow && line !~ /^(#|<!--)/ && width(line) > 100) problem("a line of " width(line) " characters (at most 100): wrap it")

      # Fuzz targets named, and the tables of them.
      rest = line
      while (match(rest, /fuzz_[a-z_]+/)) {
        name = substr(rest, RSTART, RLENGTH); sub(/_+$/, "", name)
        if (!(name in target)) problem("names the fuzz target " name ", which fuzz/targets.txt does not list")
        rest = substr(rest, RSTART + RLENGTH)
      }
      if (isRow) {
        first = line; sub(/^\|[ \t]*/, "", first); sub(/[ \t]*\|.*/, "", first); gsub(/`/, "", first)
        if (first in target) tableTargets = tableTargets (tableTargets == "" ? "" : ", ") first
      }
      rest = tolower(line)
      while (match(rest, /(all [a-z0-9]+ at once|[a-z0-9]+ (fuzz )?targets)/)) {
        claim = substr(rest, RSTART, RLENGTH); rest = substr(rest, RSTART + RLENGTH)
        count = claim; sub(/^all /, "", count); sub(/ .*/, "", count)
        if (count ~ /^[0-9]+$/) count += 0; else if (count in number) count = number[count]; else continue
        if (count != targetCount && (claim ~ /targets/ || FILENAME ~ /robustness/))
          problem("says \"" claim "\"; fuzz/targets.txt lists " targetCount " targets")
      }

      # Tool names with a version.
      rest = line
      while (match(rest, /(clang\+\+|clang-format|clang-tidy|clang|lld|llvm-[a-z]+|libclang-rt|libfuzzer|g\+\+|gcc)-[0-9]+(-dev)?/)) {
        tool = substr(rest, RSTART, RLENGTH); rest = substr(rest, RSTART + RLENGTH)
        if (!(tool in uses)) problem("names " tool ", which neither CMakePresets.json nor scripts/ uses")
      }

      # Paths in backticks.
      rest = line
      while (match(rest, /`(\.ci|bench|cmake|createtoken|docs|fuzz|packaging|registration|scripts|tests|core|shell|process)\/[^` ]*`/)) {
        cited = substr(rest, RSTART + 1, RLENGTH - 2); rest = substr(rest, RSTART + RLENGTH)
        if (cited ~ /[<>]/) continue
        sub(/:[0-9]+$/, "", cited); sub(/\/$/, "", cited)
        if (cited ~ /^(core|shell|process)\//) cited = "registration/" cited
        if (cited ~ /\*/) {
          glob = cited; gsub(/\./, "\\.", glob); gsub(/\*/, "[^/]*", glob); glob = "^" glob "$"
          matched = 0
          for (p in treePath) if (p ~ glob) { matched = 1; break }
        } else matched = cited in treePath || (cited ".h") in treePath || (cited ".cpp") in treePath
        if (!matched) problem("names " cited ", which the tree does not have")
      }

      # Presets named.
      rest = line
      while (match(rest, /(`[a-z][a-z-]*` preset|--preset [a-z][a-z-]*)/)) {
        name = substr(rest, RSTART, RLENGTH); rest = substr(rest, RSTART + RLENGTH)
        sub(/^--preset /, "", name); sub(/ preset$/, "", name); gsub(/`/, "", name)
        if (!(name in preset)) problem("names the preset " name ", which CMakePresets.json does not have")
      }

      # Tests cited.
      rest = line
      while (match(rest, /[A-Z][A-Za-z0-9]*\.[A-Z*][A-Za-z0-9*]*/)) {
        cited = substr(rest, RSTART, RLENGTH); rest = substr(rest, RSTART + RLENGTH)
        suiteName = cited; sub(/\..*/, "", suiteName); glob = cited; sub(/^[^.]*\./, "", glob)
        if (glob != "*" && glob !~ /[a-z]/) continue                  # Boost.JSON
        if (!(suiteName in suite)) { if (isTestWord(glob) || glob ~ /\*/) problem("cites the test " cited ": there is no test suite " suiteName); continue }
        if (!globMatches(glob, suiteName)) problem("cites the test " cited ", which suite " suiteName " does not have")
      }
      delete named
      rest = line
      while (match(rest, /`[A-Za-z0-9]+`/)) {
        word = substr(rest, RSTART + 1, RLENGTH - 2); rest = substr(rest, RSTART + RLENGTH)
        if (isTestWord(word)) named[word] = 1
      }
      if (isRow) {
        cells = split(line, cell, /[ \t]*\|[ \t]*/)
        for (i = 2; i < cells; i++) {
          text = cell[i]; gsub(/ *\([^)]*\)/, "", text)
          pieces = split(text, piece, /, /)
          all = pieces > 0
          for (j = 1; j <= pieces; j++) if (!isTestWord(piece[j])) all = 0
          if (all) for (j = 1; j <= pieces; j++) named[piece[j]] = 1
        }
      }
      for (word in named) {
        if (!(word in testName)) { problem("cites the test " word ", which tests/ does not have"); continue }
        if (isRow && line ~ /\| *skipped/ && !skips[word]) problem("says " word " is skipped, but it has no GTEST_SKIP: it runs")
      }
      rest = line
      while (match(rest, /[A-Za-z0-9]+ \([0-9]+ rows/)) {
        claim = substr(rest, RSTART, RLENGTH); rest = substr(rest, RSTART + RLENGTH)
        word = claim; sub(/ .*/, "", word); count = claim; sub(/^[^(]*\(/, "", count); sub(/ .*/, "", count)
        if (!(word in testName)) continue
        if (rows[word] == 0) problem("says " word " has " count " rows; no table of cases was found in it")
        else if (rows[word] != count) problem("says " word " has " count " rows; its table has " rows[word])
      }
    }
    END { endFile(); exit problems > 0 }
  ' "$@"
}

claims() {  # root
  local root=$1 facts status=0
  facts=$(mktemp "${TMPDIR:-/tmp}/check-docs-facts.XXXXXX")
  facts "$root" >"$facts"
  (cd "$root" && claims_of "$facts" README.md CONTRIBUTING.md docs/*.md) | sed 's/^/check-docs: /' >&2 || status=1
  rm -f "$facts"
  return "$status"
}

# Changes one row on one side of a scratch copy at a time, and expects the
# check to fail naming that row; the unchanged copy must pass.
# shellcheck disable=SC2016  # the sed scripts match Markdown backticks
self_test() {
  local failures=0
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/check-docs.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  judge() {  # name, what-the-message-must-hold, status, output
    if (($3 == 0)) || ! grep -qF -- "$2" <<<"$4"; then
      echo "self-test: $1: expected a failure saying $2, got status $3:" >&2
      echo "$4" >&2
      failures=$((failures + 1))
    else
      echo "self-test: $1: fails as it should:"
      echo "    ${4//$'\n'/$'\n'    }"
    fi
  }
  expect() {  # name, row-the-message-must-name, sed-script, file-to-change (readme|man)
    local name=$1 row=$2 script=$3 side=$4
    cp "$root/README.md" "$scratch/README.md"
    cp "$root/docs/createtoken.1.in" "$scratch/createtoken.1.in"
    local target="$scratch/README.md"
    [[ $side == man ]] && target="$scratch/createtoken.1.in"
    sed -i -e "$script" "$target"
    if cmp -s "$target" "$([[ $side == man ]] && echo "$root/docs/createtoken.1.in" || echo "$root/README.md")"; then
      echo "self-test: $name: the edit changed nothing (the docs moved on?)" >&2
      failures=$((failures + 1))
      return
    fi
    local output status=0
    output=$(cd "$scratch" && compare README.md createtoken.1.in 2>&1) || status=$?
    judge "$name" "\"$row\"" "$status" "$output"
  }
  cp "$root/README.md" "$root/docs/createtoken.1.in" "$scratch/"
  if ! (cd "$scratch" && compare README.md createtoken.1.in); then
    echo "self-test: the unchanged copies do not pass" >&2
    failures=$((failures + 1))
  fi
  expect "a README meaning changed" "SSL_CERT_DIR" '/^| `SSL_CERT_DIR`/s/colon-separated/comma-separated/' readme
  expect "a man page limit changed" "TLS handshake, from the TCP connection" '/^TLS handshake/{n;s/10 s/20 s/}' man
  expect "a README row dropped" "1" '/^| `1` |/d' readme
  expect "a man page tag renamed" "SSLKEYLOGFILE_TOO" '/^\.SH ENVIRONMENT/,/^\.SH/{s/^\.B SSLKEYLOGFILE$/.B SSLKEYLOGFILE_TOO/}' man
  expect "two README rows swapped" "TZ" '/^| `TZ`/{h;d};/^| `SSLKEYLOGFILE`/G' readme
  # Markup and line breaks are not content: a reflowed entry still agrees.
  cp "$root/README.md" "$root/docs/createtoken.1.in" "$scratch/"
  sed -i -e '/^standard output or error is a pipe/{N;s/\n/ /}' -e 's/^\.B REQUEST_METHOD$/.BR REQUEST_METHOD ""/' \
    "$scratch/createtoken.1.in"
  if cmp -s "$scratch/createtoken.1.in" "$root/docs/createtoken.1.in" ||
    ! (cd "$scratch" && compare README.md createtoken.1.in); then
    echo "self-test: a reflowed manual page entry does not pass (or the edit changed nothing)" >&2
    failures=$((failures + 1))
  fi
  # Each claim check, on a scratch copy of the tree with one file changed.
  tree() {  # fresh copy of the tree's files, in $scratch/tree
    rm -rf "$scratch/tree"
    mkdir -p "$scratch/tree"
    (cd "$root" && { git ls-files -z 2>/dev/null ||
      find . \( -path ./build -o -path ./.git \) -prune -o -type f -print0; }) |
      (cd "$root" && xargs -0 cp --parents -t "$scratch/tree")
  }
  expect_claim() {  # name, text-the-message-must-hold, file (in the tree), sed-script
    local name=$1 text=$2 file=$3 script=$4 output status=0
    tree
    sed -i -e "$script" "$scratch/tree/$file"
    if cmp -s "$scratch/tree/$file" "$root/$file"; then
      echo "self-test: $name: the edit changed nothing (the tree moved on?)" >&2
      failures=$((failures + 1))
      return
    fi
    output=$(claims "$scratch/tree" 2>&1) || status=$?
    judge "$name" "$text" "$status" "$output"
  }
  tree
  if ! claims "$scratch/tree"; then
    echo "self-test: the unchanged tree's claims do not pass" >&2
    failures=$((failures + 1))
  fi
  expect_claim "a fuzz target added to the list" "fuzz/targets.txt has fuzz_address" fuzz/targets.txt '$a fuzz_extra 64'
  expect_claim "a fuzz target misnamed" "names the fuzz target fuzz_forms," docs/robustness.md '0,/`fuzz_form`/s//`fuzz_forms`/'
  expect_claim "the targets miscounted" 'says "all four at once"; fuzz/targets.txt lists' docs/robustness.md \
    '$a The targets ran for a minute, all four at once.'
  expect_claim "a versioned compiler the build does not use" "names clang-14, which neither" docs/robustness.md \
    '$a The fuzz build uses `CC=clang-14`.'
  tree
  mv "$scratch/tree/registration/shell/curl_transport.cpp" "$scratch/tree/registration/shell/curl_transport.cc"
  output=$(claims "$scratch/tree" 2>&1) && status=0 || status=$?
  judge "a file the docs name renamed" "names registration/shell/curl_transport.cpp, which the tree" "$status" "$output"
  expect_claim "a preset that does not exist" "names the preset fuzzing," docs/robustness.md \
    '$a Build it with `cmake --preset fuzzing`.'
  expect_claim "a cited test renamed" "cites the test AZoneFileThatIsNotRegularBlocksNothing," tests/command_test.cpp \
    's/AZoneFileThatIsNotRegularBlocksNothing/AZoneFileThatIsNotRegularIsPassedOver/'
  expect_claim "a cited suite's test renamed" "cites the test WriteAddress.ReadsBackToTheSameParts," \
    tests/address_test.cpp 's/(WriteAddress, ReadsBackToTheSameParts)/(WriteAddress, ReadsBack)/'
  expect_claim "a row dropped from a cited table" "WritesPastTheFileSizeLimitFailLikeOthers has 4 rows; its table has 3" \
    tests/command_robustness_test.cpp '/{"no room for the failure line", "", true, 0, "", ""},/d'
  expect_claim "a test said to be skipped that runs" "says ATrustStoreFromProcessSubstitutionIsRead is skipped" \
    docs/robustness.md '$a | | ATrustStoreFromProcessSubstitutionIsRead | skipped until later |'
  expect_claim "a long line of prose" "a line of 120 characters (at most 100)" docs/benchmarks.md \
    "\$a $(printf 'word %.0s' {1..24})"
  expect_claim "a table row holding a page" "a table row of 1054 characters" docs/robustness.md \
    "\$a | $(printf 'detail %.0s' {1..150}) |"
  expect_claim "a table of figures outside any block" "a table of figures that no script writes" docs/robustness.md \
    '$a | Walk | Runs |\n|---|---:|\n| every N | 1,234 |'
  local figure
  figure=$(grep -m1 -oE '^\| `fuzz_[a-z_]+` \| [0-9,]{5,}' "$root/docs/robustness.md" | sed 's/.*| //')
  expect_claim "prose repeating a figure of a table" "repeats ${figure:-(no fuzz figure found)}, a figure" \
    docs/robustness.md "\$a The first target ran ${figure:-?} times."
  expect_claim "a figures block without its stamp" 'does not say "Written by' docs/robustness.md \
    's/^Written by `scripts\/fuzz.sh --figures`/Made by `scripts\/fuzz.sh --figures`/'
  expect_claim "a figures block stamped by another writer" "says another writer than scripts/fuzz.sh --figures" \
    docs/robustness.md 's/^Written by `scripts\/fuzz.sh --figures`/Written by `scripts\/fuzz.sh`/'
  expect_claim "a figures block naming a script that does not write it" "names the writer scripts/lint.sh, but" \
    docs/robustness.md 's/figures written by scripts\/fuzz.sh --figures;/figures written by scripts\/lint.sh;/'
  expect_claim "a note's ratios without their run" "gives measured ratios without the date" docs/benchmarks.md \
    '/^## Notes/,$s/ for commit [0-9a-f]*//'
  ((failures == 0)) && echo "self-test: passed"
  ((failures == 0))
}

case "${1:-}" in
  --self-test) self_test ;;
  "")
    status=0
    (cd "$root" && compare README.md docs/createtoken.1.in) || status=1
    claims "$root" || status=1
    exit "$status"
    ;;
  *) compare "$1" "${2:?usage: check-docs.sh [README MANPAGE] | --self-test}" ;;
esac
