# Asio, Asio's TLS layer and Beast compiled once for every module that uses them.
add_library(ravesk_asio ${CMAKE_CURRENT_LIST_DIR}/asio.cpp)
target_compile_definitions(ravesk_asio PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
target_link_libraries(ravesk_asio PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
if(RAVESK_SANITIZE STREQUAL "thread")
  # ThreadSanitizer does not model the fences Asio puts around handler calls (GCC warns: -Wtsan);
  # the io_context's queue lock already orders those calls, so the fences can go in that build.
  target_compile_definitions(ravesk_asio PUBLIC BOOST_ASIO_DISABLE_FENCED_BLOCK)
endif()
if(RAVESK_SANITIZE STREQUAL "address")
  # With the sanitizers GCC 12 reports uninitialised boost::optional storage inside Beast's HTTP
  # parser where there is none (-Wmaybe-uninitialized): keep that false alarm out of -Werror builds.
  target_compile_options(ravesk_asio PUBLIC -Wno-maybe-uninitialized)
endif()
