# fish completion for led: a colour word first, then a state word, nothing
# after. Installed in fish's vendor_completions.d.
complete -c led -f
complete -c led -n '__fish_is_nth_token 1' -a 'r g b'
complete -c led -n '__fish_is_nth_token 2' -a 'on off blink_slow blink_fast breathe'
