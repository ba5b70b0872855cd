#include "platform/os.h"



namespace tavrin {

std::string_view osName() { return "Linux"; }


}  // namespace tavrin
