// The ids of the standard buttons. A message box returns the one that
// closed it, a dialog ends with one, and a dialog template gives its OK
// button IDOK: the message box, the windowing layer and the program's
// resources all share them.
#pragma once

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
