/*
 * Passes each id straight to the finders in res and returns their pointer unchanged.
 */
#include "platform/windowing/program_resources.h"

#include "res/dialog_template.h"
#include "res/icon.h"

const res::DialogTemplate* FindDialogResource(int id)
{
    return res::FindDialogTemplate(id);
}

const res::IconImage* FindIconResource(int id)
{
    return res::FindIcon(id);
}
