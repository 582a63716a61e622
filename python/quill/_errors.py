"""The exception of a formula that does not compile."""


class FormulaError(ValueError):
    """A formula text that does not compile.

    message: the library's message ("Unknown function or variable "q"")
    formula: the text
    position: the 1-based character position in the text where the fault
        was found (one past the end for the end of the text)

    str() gives the message, then the formula and a caret under the place.
    """

    def __init__(self, message: str, formula: str, position: int) -> None:
        super().__init__(message, formula, position)
        self.message = message
        self.formula = formula
        self.position = position

    def __str__(self) -> str:
        if self.position <= 0:
            return self.message
        # One line of text: control characters but tab become blanks, and tabs
        # stay tabs in the caret line so that both expand alike.
        line = "".join(c if c == "\t" or (c >= " " and c != "\x7f") else " " for c in self.formula)
        caret = "".join("\t" if c == "\t" else " " for c in self.formula[: self.position - 1])
        return f"{self.message}\n{line}\n{caret}^"


FormulaError.__module__ = "quill"
