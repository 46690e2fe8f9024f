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
