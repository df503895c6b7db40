# fish completion for led-sim: its options, then the colour and state
# words of led, nothing after them.
complete -c led-sim -f
complete -c led-sim -l speed -x -d 'N times as fast'
complete -c led-sim -l duration -x -d 'stop after SECONDS of real time'
complete -c led-sim -l svg -r -F -d 'also write the run as an animated SVG picture'
complete -c led-sim -l trace -r -F -d 'keep the simulated bus trace'
complete -c led-sim -l led -r -F -d 'the led binary to run'
complete -c led-sim -l lib -r -F -d 'the simulated adapter'
complete -c led-sim -l unsealed -d 'run without the sandbox'
complete -c led-sim -s h -l help -d 'show the help and exit'
complete -c led-sim -l version -d 'show the version and exit'
complete -c led-sim -n 'not __fish_seen_subcommand_from --; and __fish_is_nth_token 1' -a 'r g b'
complete -c led-sim -n 'not __fish_seen_subcommand_from --; and __fish_is_nth_token 2' -a 'on off blink_slow blink_fast breathe'
