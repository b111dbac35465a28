"""The condition language of the cleaning service.

A condition says, for one sampling instant, whether the sample counts.  It is
read by a hand-written tokenizer and a recursive-descent parser into a small
tree, and the tree is evaluated on the values of the instant.  Nothing in a
condition is ever executed as code or pasted into SQL: tag names only become
parameters of a lookup.

Grammar (blanks -- space, tab, CR, LF, FF, VT -- separate tokens and are
otherwise ignored; `and` and `or` are case-insensitive):

    condition   := disjunction END
    disjunction := conjunction ( "or" conjunction )*
    conjunction := primary ( "and" primary )*
    primary     := "(" disjunction ")" | comparison
    comparison  := operand OPERATOR operand
    operand     := TAG | NUMBER
    TAG         := "[" any characters but "[", "]" and line breaks "]"
    NUMBER      := [+-]? ( digits [ "." digits? ] | "." digits ) [ (e|E) [+-]? digits ]

`and` binds tighter than `or`; both are left-associative.  A comparison
cannot be chained ("1 < [A] < 5" is refused) and an operand alone is no
condition ("[A]" is refused).  The tag name is everything between the
brackets, blanks included, so "[ P1 ]" names the tag " P1 ".

Operators.  Conditions reach the service in two ways: typed by a person (the
loose condition) or rewritten by kestrin from a model's alarm condition, where
every "=" was doubled and then ">==" / "<==" shrunk back to ">=" / "<=".  So
an alarm condition's "=" arrives as "==", its "==" as "====" and its "!=" as
"!==".  The language accepts all of these spellings:

    >   greater than          <   less than
    >=  greater or equal      <=  less or equal
    ==  equal                 ====  equal (a doubled "==")
    !=  not equal             !==   not equal (a doubled "!=")

A single "=" is refused (it is no operator in a condition that reaches the
service: kestrin doubles it, and a person should write "=="), and so is any
other run of "<", ">", "=" and "!" characters, such as "===" or "=>".

The strict conditions kestrin builds read as they are: blanks carry no
meaning, so the two blanks before "and (" that the range part leaves
("[P1]>0 and [P1]<50  and ([P1]>=5)") are just blanks, and "1==1" is an
ordinary comparison of two numbers, so "1==1 and ([P1]>=5)" (no accepted
limits) holds exactly when the alarm clause does.  A model whose alarm
condition is empty gives "... and ()", which is refused: an empty group is
no condition.

Values.  A comparison with an operand that has no value at the instant (the
tag has no sample there) is false, whatever the operator: an instant without
data is never counted.  Numbers compare as floats, exactly.
"""

import math
import operator
import re

from kestrin_app.errors import ConditionError, cut, kind, shown

BLANKS = " \t\r\n\f\v"
MAX_LENGTH = 65536
MAX_NESTING = 100

OPERATORS = {
    ">": ("gt", operator.gt),
    "<": ("lt", operator.lt),
    ">=": ("ge", operator.ge),
    "<=": ("le", operator.le),
    "==": ("eq", operator.eq),
    "====": ("eq", operator.eq),
    "!=": ("ne", operator.ne),
    "!==": ("ne", operator.ne),
}

# Canonical spelling of each operation, used when a tree is written back.
_SPELLING = {"gt": ">", "lt": "<", "ge": ">=", "le": "<=", "eq": "==", "ne": "!="}

_NUMBER = re.compile(r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
_WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
_OPERATOR_CHARS = "<>=!"
_KEYWORDS = {"and": "AND", "or": "OR"}


def parse_number(text):
    """The finite float that `text` spells in the condition language, or None.

    Blanks around the number are allowed, as they are in a condition.  This is
    the rule `get_data.is_number` applies to limit texts, so a limit it accepts
    always reads back as the same number once it is part of a condition.
    """
    if not isinstance(text, str):
        return None
    core = text.strip(BLANKS)
    if not _NUMBER.fullmatch(core):
        return None
    value = float(core)
    if not math.isfinite(value):
        return None
    return value


class Token:
    __slots__ = ("kind", "text", "value", "column")

    def __init__(self, kind, text, value, column):
        self.kind = kind  # TAG NUMBER OP AND OR LPAREN RPAREN END
        self.text = text
        self.value = value
        self.column = column  # 1-based

    def describe(self):
        if self.kind == "END":
            return "the end of the text"
        return repr(self.text)

    def __repr__(self):
        return "Token(%s, %r, col %d)" % (self.kind, self.text, self.column)


def _quoted(text):
    return repr(cut(text, 120, 117, "..."))


def _fail(text, column, what):
    if column is None:
        message = "condition %s: %s" % (_quoted(text), what)
    else:
        message = "condition %s: %s at column %d" % (_quoted(text), what, column)
    raise ConditionError(message, text, column)


def tokenize(text):
    """Split a condition text into tokens; ConditionError when it cannot."""
    tokens = []
    i = 0
    n = len(text)
    while i < n:
        ch = text[i]
        column = i + 1
        if ch in BLANKS:
            i += 1
        elif ch == "[":
            j = i + 1
            while j < n and text[j] not in "[]\r\n":
                j += 1
            if j >= n or text[j] != "]":
                if j < n and text[j] == "[":
                    _fail(text, j + 1, "'[' inside the tag name opened at column %d" % column)
                _fail(text, column, "the tag name opened here has no closing ']'")
            name = text[i + 1:j]
            if not name:
                _fail(text, column, "empty tag name '[]'")
            tokens.append(Token("TAG", text[i:j + 1], name, column))
            i = j + 1
        elif ch == "]":
            _fail(text, column, "']' without an opening '['")
        elif ch == "(":
            tokens.append(Token("LPAREN", ch, None, column))
            i += 1
        elif ch == ")":
            tokens.append(Token("RPAREN", ch, None, column))
            i += 1
        elif ch in _OPERATOR_CHARS:
            j = i
            while j < n and text[j] in _OPERATOR_CHARS:
                j += 1
            spelled = text[i:j]
            if spelled not in OPERATORS:
                if spelled == "=":
                    _fail(text, column, "'=' is not an operator (write '==' to compare)")
                _fail(text, column, "unknown operator %s" % shown(spelled))
            tokens.append(Token("OP", spelled, OPERATORS[spelled], column))
            i = j
        else:
            match = _NUMBER.match(text, i)
            if match:
                spelled = match.group(0)
                value = float(spelled)
                if not math.isfinite(value):
                    _fail(text, column, "number %s is out of range" % shown(spelled))
                tokens.append(Token("NUMBER", spelled, value, column))
                i = match.end()
                continue
            match = _WORD.match(text, i)
            if match:
                word = match.group(0)
                kind = _KEYWORDS.get(word.lower())
                if kind is None:
                    if len(word) > 40:
                        _fail(text, column, "unexpected word %s (a tag name goes in square "
                                            "brackets)" % shown(word))
                    _fail(text, column, "unexpected word %r (a tag name goes in square brackets, "
                                        "as in [%s])" % (word, word))
                tokens.append(Token(kind, word, None, column))
                i = match.end()
                continue
            _fail(text, column, "unexpected character %r" % ch)
    tokens.append(Token("END", "", None, n + 1))
    return tokens


# -- the tree ---------------------------------------------------------------

class Number:
    __slots__ = ("value", "text", "column")

    def __init__(self, value, text, column):
        self.value = value
        self.text = text
        self.column = column

    def tags(self, into):
        pass

    def compile(self):
        value = self.value
        return lambda values: value

    def canonical(self):
        return repr(self.value)


class Tag:
    __slots__ = ("name", "column")

    def __init__(self, name, column):
        self.name = name
        self.column = column

    def tags(self, into):
        into.append(self)

    def compile(self):
        name = self.name
        return lambda values: values.get(name)

    def canonical(self):
        return "[" + self.name + "]"


class Compare:
    __slots__ = ("operation", "left", "right")

    def __init__(self, operation, left, right):
        self.operation = operation  # ("gt", operator.gt) and so on
        self.left = left
        self.right = right

    def tags(self, into):
        self.left.tags(into)
        self.right.tags(into)

    def compile(self):
        test = self.operation[1]
        left = self.left.compile()
        right = self.right.compile()

        def compare(values):
            a = left(values)
            if a is None:
                return False
            b = right(values)
            if b is None:
                return False
            return test(a, b)
        return compare

    def canonical(self):
        return "%s %s %s" % (self.left.canonical(), _SPELLING[self.operation[0]],
                             self.right.canonical())


class Junction:
    """`and` (every part holds) or `or` (some part holds)."""
    __slots__ = ("kind", "parts")

    def __init__(self, kind, parts):
        self.kind = kind  # "and" or "or"
        self.parts = parts

    def tags(self, into):
        for part in self.parts:
            part.tags(into)

    def compile(self):
        parts = [part.compile() for part in self.parts]
        if self.kind == "and":
            return lambda values: all(part(values) for part in parts)
        return lambda values: any(part(values) for part in parts)

    def canonical(self):
        return "(" + (" %s " % self.kind).join(p.canonical() for p in self.parts) + ")"


class Condition:
    """A parsed condition: its text, its tree, the tags it names."""

    def __init__(self, text, tree):
        self.text = text
        self.tree = tree
        found = []
        tree.tags(found)
        self.tag_refs = found
        self._test = tree.compile()

    def tag_names(self):
        """The distinct tag names, in the order they first appear."""
        seen = []
        for ref in self.tag_refs:
            if ref.name not in seen:
                seen.append(ref.name)
        return seen

    def holds(self, values):
        """Whether the condition holds for `values`, a dict of tag name to
        value (a missing entry or None means no value at that instant)."""
        return bool(self._test(values))

    def canonical(self):
        """The condition written back with every grouping made explicit."""
        return self.tree.canonical()


# -- the parser -------------------------------------------------------------

class _Parser:
    def __init__(self, text):
        self.text = text
        self.tokens = tokenize(text)
        self.at = 0
        self.depth = 0

    def peek(self):
        return self.tokens[self.at]

    def take(self):
        token = self.tokens[self.at]
        self.at += 1
        return token

    def fail(self, token, what):
        _fail(self.text, token.column, "%s, found %s" % (what, token.describe()))

    def condition(self):
        if self.peek().kind == "END":
            _fail(self.text, None, "the condition is empty")
        tree = self.disjunction()
        token = self.peek()
        if token.kind != "END":
            if token.kind == "RPAREN":
                self.fail(token, "')' without an opening '('")
            self.fail(token, "expected 'and', 'or' or the end of the condition")
        return tree

    def disjunction(self):
        parts = [self.conjunction()]
        while self.peek().kind == "OR":
            self.take()
            parts.append(self.conjunction())
        return parts[0] if len(parts) == 1 else Junction("or", parts)

    def conjunction(self):
        parts = [self.primary()]
        while self.peek().kind == "AND":
            self.take()
            parts.append(self.primary())
        return parts[0] if len(parts) == 1 else Junction("and", parts)

    def primary(self):
        token = self.peek()
        if token.kind == "LPAREN":
            self.take()
            self.depth += 1
            if self.depth > MAX_NESTING:
                _fail(self.text, token.column,
                      "parentheses nested deeper than %d levels" % MAX_NESTING)
            inner = self.disjunction()
            closing = self.peek()
            if closing.kind != "RPAREN":
                self.fail(closing, "expected ')' to close the '(' at column %d" % token.column)
            self.take()
            self.depth -= 1
            return inner
        return self.comparison()

    def operand(self, what):
        token = self.peek()
        if token.kind == "TAG":
            self.take()
            return Tag(token.value, token.column)
        if token.kind == "NUMBER":
            self.take()
            return Number(token.value, token.text, token.column)
        self.fail(token, what)

    def comparison(self):
        left = self.operand("expected a comparison (a [tag] or a number)")
        token = self.peek()
        if token.kind != "OP":
            self.fail(token, "expected a comparison operator after %s" % self.tokens[self.at - 1].text)
        self.take()
        right = self.operand("expected a [tag] or a number after %r" % token.text)
        after = self.peek()
        if after.kind == "OP":
            self.fail(after, "comparisons cannot be chained; join them with 'and'")
        return Compare(token.value, left, right)


def parse(text):
    """Parse a condition text into a Condition; ConditionError when the text
    is not a condition (with what is wrong and the column where)."""
    if not isinstance(text, str):
        raise ConditionError("the condition must be a text, not %s" % kind(text))
    if len(text) > MAX_LENGTH:
        raise ConditionError("the condition is longer than %d characters" % MAX_LENGTH, text)
    return Condition(text, _Parser(text).condition())
