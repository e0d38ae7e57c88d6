#!/usr/bin/python3
"""Finds the coroutine shapes that g++ 12 has miscompiled in this code base.

  conditional  a conditional expression with a co_await in either arm
               (`x ? co_await a : co_await b`);
  temporary    a class temporary inside a co_await expression: a braced
               temporary (`T{...}`, `{...}`), a functional cast to a class
               (`std::string(s)`, `Bytes(n, 0)`), a call's result used as an
               argument or as the object of the awaited call (`co_spawn(ex,
               make(x), use_awaitable)`, `(a() && b())`, `f().g()`), a lambda
               that captures by value or is called there, or a nested
               co_await's result; or one of these passed straight into a
               call that the code shows to be a coroutine's: the function
               argument of a co_spawn, or the initializer of a variable that
               is awaited or spawned later in its block;
  lambda       a capturing lambda invoked at once as a coroutine
               (`[&]() -> awaitable<void> { ... }()`).

The safe form names the awaitable or the argument first, then awaits it:
    auto op = make(std::move(x));
    auto joined = co_spawn(ex, std::move(op), use_awaitable);
    co_await std::move(joined);

The check reads text, not types. It treats calls of the names in
PLAIN_CALLS (which in this code base return a reference, a view or a
number) and functional casts to the types in PLAIN_TYPES (which have no
destructor) as no temporary; every other call result counts as one. A hit
that was looked at and is safe carries the marker
    // coroutine-shape: reviewed <why>
on its line or on the line just above it.

Usage: check-coroutine-shapes.py [--list] [path...]
Paths are files or folders (default: src tools tests bench of this
repository). Prints `file:line: shape: what` for every unreviewed hit and
exits 1 if there is one; --list also prints the reviewed hits.
"""

import os
import re
import sys

MARKER = "coroutine-shape: reviewed"
EXTENSIONS = (".cpp", ".hpp", ".h", ".cc", ".hh", ".ipp")
DEFAULT_DIRS = ("src", "tools", "tests", "bench")

PLAIN_CALLS = {
    # casts and references
    "move", "forward", "ref", "cref", "as_const", "addressof",
    "static_cast", "reinterpret_cast", "const_cast", "dynamic_cast", "duration_cast",
    # accessors of named objects
    "data", "size", "length", "empty", "begin", "end", "front", "back", "at",
    "get", "value", "error", "count", "subspan", "first", "last",
    # this code base's views and numbers: wire::Writer::bytes() (a
    # reference), wire::as_bytes() and bytes_of() (views), endpoint and
    # session ids (references and views), sequence numbers
    "bytes", "as_bytes", "bytes_of", "id", "remote_id", "session_id",
    "last_read_sequence",
    # GoogleTest's parameter of a parameterised test (a reference)
    "GetParam",
    # Asio buffers and completion-token adaptors hold references only, and
    # its addresses have no destructor
    "buffer", "redirect_error", "as_tuple", "make_address",
}

PLAIN_TYPES = {
    "ByteView", "span", "string_view", "basic_string_view",
    "nanoseconds", "microseconds", "milliseconds", "seconds", "minutes", "hours",
    "endpoint", "address", "address_v4", "address_v6",
    "bool", "char", "int", "unsigned", "long", "short", "float", "double",
    "size_t", "ptrdiff_t", "int8_t", "int16_t", "int32_t", "int64_t",
    "uint8_t", "uint16_t", "uint32_t", "uint64_t",
}

# std:: classes and functions that make class temporaries; other std::
# functions (std::min, std::stoull) are taken to return references or numbers.
STD_CLASSES = {
    "string", "vector", "deque", "map", "set", "unordered_map", "unordered_set",
    "optional", "variant", "any", "function", "pair", "tuple", "array",
    "shared_ptr", "unique_ptr", "exception_ptr", "path",
    "make_shared", "make_unique", "make_pair", "make_tuple", "make_optional",
    "to_string", "format",
}

# Keywords that a parenthesis can follow.
NOT_CALLS = {
    "if", "while", "for", "switch", "return", "co_return", "co_await", "co_yield",
    "sizeof", "alignof", "alignas", "decltype", "noexcept", "catch",
    "static_assert", "requires", "operator", "throw", "typeid",
}

# Keywords after which a `[` opens a lambda, not a subscript.
KEYWORDS_BEFORE_EXPR = {
    "return", "co_return", "co_await", "co_yield", "throw", "else", "case",
    "do", "and", "or", "not",
}

PUNCT = ("<<=", ">>=", "...", "::", "->", "&&", "||", "==", "!=", "<=", ">=",
         "+=", "-=", "*=", "/=", "|=", "&=", "^=", "%=", "++", "--")

OPEN = {"(": ")", "[": "]", "{": "}"}


class Token:
    __slots__ = ("text", "line")

    def __init__(self, text, line):
        self.text = text
        self.line = line


def is_ident(text):
    return bool(text) and (text[0].isalpha() or text[0] == "_")


def tokenize(source):
    """Tokens of C++ source with their lines, without comments and
    preprocessor lines; a string or character literal is one token "STR",
    a number one token "NUM"."""
    tokens = []
    i, n, line = 0, len(source), 1
    line_start = True
    while i < n:
        c = source[i]
        if c == "\n":
            line += 1
            i += 1
            line_start = True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if source.startswith("//", i):
            while i < n and source[i] != "\n":
                i += 1
            continue
        if source.startswith("/*", i):
            end = source.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += source.count("\n", i, end)
            i = end
            continue
        if c == "#" and line_start:
            # A directive runs to the end of the line, with its continuations.
            while i < n and source[i] != "\n":
                if source[i] == "\\" and source.startswith("\n", i + 1):
                    line += 1
                    i += 1
                i += 1
            continue
        line_start = False
        m = re.match(r'(?:u8|[uUL])?R"([^()\\ \n]{0,16})\(', source[i:i + 24])
        if m:
            close = ")" + m.group(1) + '"'
            end = source.find(close, i + m.end())
            end = n if end < 0 else end + len(close)
            tokens.append(Token("STR", line))
            line += source.count("\n", i, end)
            i = end
            continue
        m = re.match(r"(?:u8|[uUL])?([\"'])", source[i:i + 3])
        if m:
            j = i + m.end()
            while j < n and source[j] != m.group(1) and source[j] != "\n":
                j += 2 if source[j] == "\\" else 1
            tokens.append(Token("STR", line))
            i = j + 1
            continue
        if c.isalpha() or c == "_":
            j = i + 1
            while j < n and (source[j].isalnum() or source[j] == "_"):
                j += 1
            tokens.append(Token(source[i:j], line))
            i = j
            continue
        if c.isdigit() or (c == "." and i + 1 < n and source[i + 1].isdigit()):
            # Digit separators (1'000) and exponents stay inside the number.
            j = i + 1
            while j < n and (source[j].isalnum() or source[j] in "._'" or
                             (source[j] in "+-" and source[j - 1] in "eEpP")):
                j += 1
            tokens.append(Token("NUM", line))
            i = j
            continue
        for p in PUNCT:
            if source.startswith(p, i):
                tokens.append(Token(p, line))
                i += len(p)
                break
        else:
            tokens.append(Token(c, line))
            i += 1
    return tokens


class Scan:
    def __init__(self, tokens):
        self.t = tokens
        self.partner = self.match_brackets()
        self.lambda_at = {lam["intro"]: lam for lam in self.find_lambdas()}
        self.bodies = [(lam["body"], self.partner[lam["body"]]) for lam in self.lambda_at.values()]

    def text(self, k):
        return self.t[k].text if 0 <= k < len(self.t) else ""

    def match_brackets(self):
        partner, stack = {}, []
        for k, tok in enumerate(self.t):
            if tok.text in OPEN:
                stack.append(k)
            elif tok.text in (")", "]", "}"):
                # Unbalanced text closes what it can.
                while stack and OPEN[self.t[stack[-1]].text] != tok.text:
                    stack.pop()
                if stack:
                    o = stack.pop()
                    partner[o] = k
                    partner[k] = o
        return partner

    def find_lambdas(self):
        found = []
        for k, tok in enumerate(self.t):
            if tok.text != "[" or k not in self.partner:
                continue
            prev = self.text(k - 1)
            if prev == "[" or self.text(k + 1) == "[":
                continue  # an attribute
            if is_ident(prev) and prev not in KEYWORDS_BEFORE_EXPR or prev in (")", "]", "STR", "NUM", ">"):
                continue  # a subscript or an array declarator
            close = self.partner[k]
            j = close + 1
            if self.text(j) == "<":  # template parameters
                j = self.angle_close(j, lambda x: x != ";")
                if j is None:
                    continue
                j += 1
            params = None
            if self.text(j) == "(" and j in self.partner:
                params = j
                j = self.partner[j] + 1
            ret = None
            while j < len(self.t) and self.text(j) != "{":
                x = self.text(j)
                if x == "->" and ret is None:
                    ret = j + 1
                elif x in ("(", "[") and j in self.partner:
                    j = self.partner[j]
                elif not (is_ident(x) or x in ("::", "<", ">", ",", "&", "&&", "*", "NUM")):
                    break
                j += 1
            if self.text(j) != "{" or j not in self.partner:
                continue
            if params is None and ret is None and j != close + 1:
                continue
            found.append({
                "intro": k,
                "captures": [x.text for x in self.t[k + 1:close]],
                "ret": [x.text for x in self.t[ret:j]] if ret else [],
                "body": j,
            })
        return found

    def angle_close(self, j, allowed):
        """The `>` that closes the `<` at j, or None."""
        depth, k = 0, j
        while k < len(self.t) and k < j + 200:
            x = self.text(k)
            if x == "<":
                depth += 1
            elif x == ">":
                depth -= 1
                if depth == 0:
                    return k
            elif x in OPEN and k in self.partner:
                k = self.partner[k]
            elif not allowed(x):
                return None
            k += 1
        return None

    def template_args_close(self, j):
        """The `>` closing template arguments at j, if a call, a brace or a
        `::` follows it; else None (a comparison)."""
        close = self.angle_close(j, lambda x: is_ident(x) or x in ("::", ",", "*", "&", "NUM"))
        if close is not None and self.text(close + 1) in ("(", "{", "::"):
            return close
        return None

    def in_lambda_body(self, k, lo):
        """Whether token k lies in a lambda body that opens after lo."""
        return any(lo < b < k < e for b, e in self.bodies)

    # ---- conditional ----------------------------------------------------

    def conditionals(self):
        hits = []
        for q, tok in enumerate(self.t):
            if tok.text != "?":
                continue
            colon = self.arm_end(q, stop_at_comma=False)
            if self.text(colon) != ":":
                continue
            end = self.arm_end(colon, stop_at_comma=True)
            if any(self.text(k) == "co_await" and not self.in_lambda_body(k, q) for k in range(q + 1, end)):
                hits.append((tok.line, "conditional", "co_await in an arm of a conditional expression"))
        return hits

    def arm_end(self, k, stop_at_comma):
        """The token that ends the arm after the `?` or `:` at k: its `:`,
        or what closes the whole conditional expression."""
        nested = 0
        k += 1
        while k < len(self.t):
            x = self.text(k)
            if x in OPEN and k in self.partner:
                k = self.partner[k] + 1
                continue
            if x in (";", ")", "]", "}") or (x == "," and stop_at_comma):
                return k
            if x == "?":
                nested += 1
            elif x == ":":
                if nested == 0:
                    return k
                nested -= 1
            k += 1
        return k

    # ---- lambda ---------------------------------------------------------

    def immediate_lambdas(self):
        hits = []
        for lam in self.lambda_at.values():
            body = lam["body"]
            if not lam["captures"] or self.text(self.partner[body] + 1) != "(":
                continue
            if "awaitable" in lam["ret"] or self.is_coroutine_body(body):
                hits.append((self.t[lam["intro"]].line, "lambda", "capturing lambda invoked at once as a coroutine"))
        return hits

    def is_coroutine_body(self, brace):
        return any(self.text(k) in ("co_await", "co_return", "co_yield") and not self.in_lambda_body(k, brace)
                   for k in range(brace + 1, self.partner[brace]))

    # ---- temporary ------------------------------------------------------

    def temporaries(self):
        hits = []
        for k, tok in enumerate(self.t):
            if tok.text == "co_await":
                why = self.temporary_in(k + 1, self.operand_end(k), 0)
                if why:
                    hits.append((tok.line, "temporary", f"{why} inside a co_await expression"))
            call = self.coroutine_call_at(k)
            if call is not None:
                # Only what becomes a parameter: the call's own arguments.
                why = self.temporary_in(call, self.operand_end(call - 1), 0, max_depth=1)
                if why:
                    hits.append((self.t[call].line, "temporary", f"{why} passed into a coroutine call"))
        return hits

    def coroutine_call_at(self, k):
        """Where a call starts whose result the code at k shows to be an
        awaitable: the function argument of co_spawn (`co_spawn(ex, f(x),
        ...)`), or the initializer of a variable that is awaited or spawned
        later (`auto op = f(x); ... co_await std::move(op);`)."""
        x = self.text(k)
        if x == "co_spawn" and self.text(k + 1) == "(" and k + 1 in self.partner:
            close = self.partner[k + 1]
            j = k + 2
            while j < close and self.text(j) != ",":
                j = self.partner[j] + 1 if self.text(j) in OPEN and j in self.partner else j + 1
            j += 1
            end = self.operand_end(j - 1)
            if j < close and end > j and self.text(end - 1) == ")" and self.text(end) in (",", ")"):
                return j
            return None
        if x == "auto" and is_ident(self.text(k + 1)) and self.text(k + 2) == "=":
            name, j = self.text(k + 1), k + 3
            end = self.operand_end(j - 1)
            if self.text(end) != ";" or self.text(end - 1) != ")":
                return None
            if self.text(j) in ("co_await", "std") or self.text(j) in PLAIN_CALLS or \
                    "co_spawn" in (x.text for x in self.t[j:end]):
                return None  # a co_spawn is no coroutine; its function argument is checked above
            # The rest of the enclosing block.
            stop = len(self.t)
            depth = 0
            for m in range(end, len(self.t)):
                if self.text(m) == "{":
                    depth += 1
                elif self.text(m) == "}":
                    depth -= 1
                    if depth < 0:
                        stop = m
                        break
            for m in range(end, stop):
                if self.text(m) == name and self.text(m + 1) in (";", ")", ",") and \
                        (self.awaited(m) or self.spawned(m)):
                    return j
            return None
        return None

    def moved_from(self, m):
        """Where `name`, or `std::move(name)`, that ends at m starts."""
        if self.text(m - 1) == "(" and self.text(m - 2) == "move" and self.text(m + 1) == ")":
            return m - 4 if self.text(m - 3) == "::" else m - 2
        return m

    def awaited(self, m):
        """Whether the name at m is awaited: `co_await name` or `co_await
        std::move(name)`."""
        return self.text(self.moved_from(m) - 1) == "co_await"

    def spawned(self, m):
        """Whether the name at m is the function argument of a co_spawn."""
        k = self.moved_from(m) - 1
        if self.text(k) != ",":
            return False
        # k is the comma after co_spawn's executor argument.
        depth = 0
        k -= 1
        while k >= 0:
            x = self.text(k)
            if x in (")", "]", "}"):
                depth += 1
            elif x in ("(", "[", "{"):
                if depth == 0:
                    return self.text(k - 1) == "co_spawn"
                depth -= 1
            elif x in (",", ";") and depth == 0:
                return False
            k -= 1
        return False

    def operand_end(self, k):
        """One past the last token of the operand of the co_await at k."""
        j = k + 1
        while self.text(j) in ("*", "&", "!", "-", "+", "~"):
            j += 1
        if self.text(j) == "(" and j in self.partner:
            j = self.partner[j] + 1
        while j < len(self.t):
            x = self.text(j)
            if x in ("::", ".", "->") or is_ident(x) and x != "co_await":
                j += 1
            elif x in ("(", "[") and j in self.partner:
                j = self.partner[j] + 1
            elif x == "{" and j in self.partner and (is_ident(self.text(j - 1)) or self.text(j - 1) == ">"):
                j = self.partner[j] + 1
            elif x == "<" and is_ident(self.text(j - 1)) and self.template_args_close(j) is not None:
                j = self.template_args_close(j) + 1
            else:
                break
        return j

    def temporary_in(self, lo, hi, depth, max_depth=None):
        """The first class temporary between lo and hi, as a short text.
        depth is the bracket depth at lo: above 0 means inside an argument
        list; at 0 (the awaited call's callee and object) only a call result
        used as an object counts. Nothing deeper than max_depth counts."""
        k = lo
        while k < hi:
            x = self.text(k)
            if max_depth is not None and depth > max_depth:
                if x in ("(", "["):
                    depth += 1
                elif x in (")", "]"):
                    depth -= 1
                k += 1
                continue
            lam = self.lambda_at.get(k)
            if lam is not None:
                end = self.partner[lam["body"]]
                if depth > 0 and self.captures_by_value(lam):
                    return "a lambda that captures by value"
                if depth > 0 and self.text(end + 1) == "(":
                    return "the result of a lambda called"
                k = end + 1
                continue
            if x in ("(", "["):
                depth += 1
            elif x in (")", "]"):
                depth -= 1
            elif x == "{" and k in self.partner:
                if depth > 0:
                    return "a braced temporary"
                k = self.partner[k] + 1
                continue
            elif x == "co_await" and depth > 0:
                return "a co_await result"
            elif is_ident(x) and self.text(k + 1) in ("(", "<"):
                why = self.call_at(k, depth)
                if why:
                    return why
            k += 1
        return None

    def captures_by_value(self, lam):
        """Whether a capture list copies anything: `=`, a name, or an
        init-capture not bound by reference."""
        caps = lam["captures"]
        i = 0
        while i < len(caps):
            j, depth = i, 0
            while j < len(caps) and not (caps[j] == "," and depth == 0):
                if caps[j] in OPEN:
                    depth += 1
                elif caps[j] in (")", "]", "}"):
                    depth -= 1
                j += 1
            if i < j and caps[i] not in ("&", "this", "*"):
                return True
            i = j + 1
        return False

    def call_at(self, k, depth):
        """If the name at k is called or cast to, making a class temporary,
        a short text for it."""
        x = self.text(k)
        j = k + 1
        if self.text(j) == "<":
            close = self.template_args_close(j)
            if close is None:
                return None
            j = close + 1
        if self.text(j) not in ("(", "{") or j not in self.partner:
            return None
        if depth == 0 and self.text(self.partner[j] + 1) not in (".", "->"):
            return None  # the awaited call itself, or a step of its callee
        if x in PLAIN_CALLS or x in PLAIN_TYPES or x in NOT_CALLS:
            return None
        member = self.text(k - 1) in (".", "->")
        qualified = self.text(k - 1) == "::"
        if qualified and self.text(k - 2) == "std":
            return f"a std::{x} temporary" if x in STD_CLASSES else None
        if x[0].isupper() and not member:
            return f"a {x} temporary"
        return f"the result of {x}()"


def reviewed(lines, line):
    return any(1 <= n <= len(lines) and MARKER in lines[n - 1] for n in (line, line - 1))


def files_under(paths):
    for p in paths:
        if os.path.isfile(p):
            yield p
            continue
        for root, dirs, names in os.walk(p):
            dirs[:] = sorted(d for d in dirs if not d.startswith("."))
            for name in sorted(names):
                if name.endswith(EXTENSIONS):
                    yield os.path.join(root, name)


def main(argv):
    show_reviewed = "--list" in argv
    paths = [a for a in argv if a != "--list"]
    if not paths:
        os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
        paths = [d for d in DEFAULT_DIRS if os.path.isdir(d)]
    unreviewed = 0
    for path in files_under(paths):
        with open(path, encoding="utf-8", errors="replace") as f:
            source = f.read()
        lines = source.split("\n")
        scan = Scan(tokenize(source))
        hits = scan.conditionals() + scan.temporaries() + scan.immediate_lambdas()
        seen = set()
        for line, shape, why in sorted(hits):
            if (line, shape) in seen:
                continue
            seen.add((line, shape))
            ok = reviewed(lines, line)
            if ok and not show_reviewed:
                continue
            unreviewed += not ok
            print(f"{path}:{line}: {shape}: {why}{' (reviewed)' if ok else ''}")
    if unreviewed:
        print(f"{unreviewed} coroutine shape(s) that g++ 12 has miscompiled: name the awaitable or argument "
              f"first and await that, or mark a line found safe with // {MARKER} <why>", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
