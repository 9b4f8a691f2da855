// The yes-or-no answer to the pairing's pictures question: from
// QIV_P2P_ANSWER when it is set, else typed by the person at the terminal.
// Reads the terminal synchronously; one question at a time.
#pragma once

#include "main/terminal.h"
#include "support/error.h"

namespace qiv_p2p {

// Yes exactly when the answer begins with a lower-case "y" (the variable's
// value is taken untrimmed, a typed line is trimmed first). Errors: the
// terminal's read error, or "no answer to the pictures question (stdin is
// closed); ..." when input ends before any byte.
support::Result<bool> answer(Terminal& terminal);

}  // namespace qiv_p2p
