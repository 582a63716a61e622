// Registration of the component with the host: the design palette and the
// class registry through which a stored form creates it by class name.
#pragma once

namespace quill {

/// Puts TQuillEvaluator, and only it, on the palette page "QuillEvaluator" and
/// into the class registry, so that ReadComponent creates it from a stored form.
/// Calling it again changes nothing. Errors of the registry propagate.
void Register();

}  // namespace quill
