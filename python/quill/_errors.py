"""The exception of a formula that does not compile."""


class FormulaError(ValueError):
    """A formula text that does not compile.

    message: the library's message ("Unknown function or variable "q"")
    formula: the text
    position: the 1-based character position in the text where the fault
        was found (one past the end for the end of the text)
    hint: for an unknown name close to a known one, what it may have meant
        ("did you mean tg? (or use the extended language)"); "" otherwise

    str() gives the message, then the formula and a caret under the place,
    then the hint if there is one.
    """

    def __init__(self, message: str, formula: str, position: int, hint: str = "") -> None:
        super().__init__(message, formula, position)
        self.message = message
        self.formula = formula
        self.position = position
        self.hint = hint

    def __str__(self) -> str:
        text = self._located()
        return f"{text}\n{self.hint}" if self.hint else text

    def _located(self) -> str:
        if self.position <= 0:
            return self.message
        # One line of text: control characters but tab become blanks, and tabs
        # stay tabs in the caret line so that both expand alike.
        line = "".join(c if c == "\t" or (c >= " " and c != "\x7f") else " " for c in self.formula)
        caret = "".join("\t" if c == "\t" else " " for c in self.formula[: self.position - 1])
        return f"{self.message}\n{line}\n{caret}^"


FormulaError.__module__ = "quill"
