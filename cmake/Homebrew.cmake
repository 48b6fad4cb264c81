# On macOS, Homebrew keeps some formulae "keg-only": openssl@3 and curl are
# installed under $(brew --prefix)/opt/<name> and not linked into the prefix,
# because macOS has its own. The find modules would miss them (or take the
# system's curl), so their keg folders are searched first.
if(APPLE)
  set(_kirv_brew "$ENV{HOMEBREW_PREFIX}")
  if(NOT _kirv_brew)
    find_program(_kirv_brew_program brew PATHS /opt/homebrew/bin /usr/local/bin)
    if(_kirv_brew_program)
      execute_process(COMMAND "${_kirv_brew_program}" --prefix
        OUTPUT_VARIABLE _kirv_brew OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
  if(_kirv_brew)
    foreach(_kirv_keg openssl@3 curl)
      if(IS_DIRECTORY "${_kirv_brew}/opt/${_kirv_keg}")
        list(PREPEND CMAKE_PREFIX_PATH "${_kirv_brew}/opt/${_kirv_keg}")
      endif()
    endforeach()
    if(NOT OPENSSL_ROOT_DIR AND IS_DIRECTORY "${_kirv_brew}/opt/openssl@3")
      set(OPENSSL_ROOT_DIR "${_kirv_brew}/opt/openssl@3")
    endif()
    # The linked formulae, for a shell whose PATH lacks Homebrew's bin.
    list(APPEND CMAKE_PREFIX_PATH "${_kirv_brew}")
  endif()
endif()
