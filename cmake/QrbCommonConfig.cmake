# Flags and Qt defines that every target of the project shares.
add_library(qrb_common INTERFACE)
target_compile_features(qrb_common INTERFACE cxx_std_20)
target_compile_definitions(qrb_common INTERFACE
    QT_NO_CAST_FROM_ASCII
    QT_NO_CAST_TO_ASCII
    QT_NO_CONTEXTLESS_CONNECT
    QT_USE_QSTRINGBUILDER
    QT_NO_KEYWORDS
    QT_DISABLE_DEPRECATED_UP_TO=0x060400)
# CI turns warnings into errors (./dev ci); a user's build with a newer compiler must not fail.
option(QRB_WERROR "Treat compiler warnings as errors" OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(qrb_common INTERFACE -Wall -Wextra -pedantic -Wnon-virtual-dtor
                                                $<$<BOOL:${QRB_WERROR}>:-Werror>)
elseif(MSVC)
    target_compile_options(qrb_common INTERFACE /W4 /permissive- $<$<BOOL:${QRB_WERROR}>:/WX>)
endif()
# The hardening that Debian builds its packages with (dpkg-buildflags): a stack protector,
# checked string and memory functions where the build optimises, and a read-only relocation
# table bound at start. Sanitizer builds have checks of their own and are left as they are.
option(QRB_HARDENING "Build with the stack protector, _FORTIFY_SOURCE and full RELRO" ON)
if(QRB_HARDENING AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT WIN32 AND NOT APPLE
   AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    target_compile_options(qrb_common INTERFACE -fstack-protector-strong
                           $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
    target_link_options(qrb_common INTERFACE LINKER:-z,relro LINKER:-z,now)
endif()
