// The parts of the animation library that lib/motion hands out, in a chunk of their own.
export { AnimatePresence, motion } from 'framer-motion';
